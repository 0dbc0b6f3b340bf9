/*
 * Looks up a template's text by name in one of three sources: a single string, a map of files or a
 * directory. Each Open returns a copy of the text or an error built on ErrNotFound.
 */
#include "internal/tmpl/loaders/loaders.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vvz::tmpl::loaders {

core::Error NotFound(std::string_view name) {
  return core::Errorw(ErrNotFound, "template with name {} not found", name);
}

core::Result<std::string> StringLoader::Open(std::string_view name) const {
  if (name != name_) return core::Fail(NotFound(name));
  return data_;
}

core::Result<std::string> EmbedFSLoader::Open(std::string_view name) const {
  // The keys are stored without the slash, so "/e" finds "e".
  if (name.starts_with("/")) name.remove_prefix(1);
  if (!fs_) return core::Fail(NotFound(name));
  auto it = fs_->find(name);
  if (it == fs_->end()) return core::Fail(core::Errorw(ErrNotFound, "open {}: file does not exist", name));
  return it->second;
}

core::Result<std::string> DirLoader::Open(std::string_view name) const {
  // Normalizing folds "a/../b" into "b", so any ".." left over stands at the front, where the next
  // check rejects it.
  std::filesystem::path rel = std::filesystem::path(std::string(name)).relative_path().lexically_normal();
  if (rel.empty() || *rel.begin() == "..") return core::Fail(NotFound(name));
  std::ifstream in(std::filesystem::path(dir_) / rel, std::ios::binary);
  if (!in) return core::Fail(NotFound(name));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vvz::tmpl::loaders
