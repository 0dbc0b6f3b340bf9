#pragma once
// Where the renderer finds templates: one template held in memory, a set
// of files compiled into the program, or a directory of the file system.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vvz::tmpl::loaders {

inline const core::Error ErrNotFound = core::Sentinel("template not found");

class Loader {
 public:
  virtual ~Loader() = default;
  virtual bool Exists(std::string_view name) const = 0;
  // The template's text.
  virtual core::Result<std::string> Open(std::string_view name) const = 0;
};
using LoaderPtr = std::shared_ptr<const Loader>;

// "template with name %s not found".
core::Error NotFound(std::string_view name);

// One template under one name.
class StringLoader final : public Loader {
 public:
  StringLoader(std::string name, std::string data) : name_(std::move(name)), data_(std::move(data)) {}
  bool Exists(std::string_view name) const override { return name == name_; }
  core::Result<std::string> Open(std::string_view name) const override;

 private:
  std::string name_;
  std::string data_;
};

// Files compiled into the program, by path; a name loses one leading "/".
using FileSet = std::map<std::string, std::string, std::less<>>;
class EmbedFSLoader final : public Loader {
 public:
  explicit EmbedFSLoader(const FileSet* fs) : fs_(fs) {}
  bool Exists(std::string_view name) const override { return Open(name).has_value(); }
  core::Result<std::string> Open(std::string_view name) const override;

 private:
  const FileSet* fs_;
};

// Files under a directory; a name is a path below it (no "..").
class DirLoader final : public Loader {
 public:
  explicit DirLoader(std::string dir) : dir_(std::move(dir)) {}
  bool Exists(std::string_view name) const override { return Open(name).has_value(); }
  core::Result<std::string> Open(std::string_view name) const override;

 private:
  std::string dir_;
};

}  // namespace vvz::tmpl::loaders
