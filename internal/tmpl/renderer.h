#pragma once
// The template renderer: templates found through a list of loaders (the
// most recently added asked first), parsed once and kept, and executed
// with a map of variables into a writer. Four functions are offered to
// every template: escape_query, escape_path, join and escape_json.
//
//   tmpl::Renderer r;
//   r.WithTemplate("script", kScript);
//   auto err = r.Render("script", {{"Scripts", list}}, out);

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/exec/stream.h"
#include "internal/logger/logger.h"
#include "internal/tmpl/engine.h"
#include "internal/tmpl/loaders/loaders.h"
#include "internal/tmpl/value.h"

namespace vvz::tmpl {

class Renderer {
 public:
  // Values are written through write; without one, exactly as they are.
  explicit Renderer(ValueWriter write = nullptr);

  // Serves data as "/" + name.
  Renderer& WithTemplate(const std::string& name, std::string data);
  Renderer& WithDirectory(std::string path);
  Renderer& WithFS(const loaders::FileSet* fs);
  // A null logger keeps the current one.
  Renderer& WithLogger(logger::LoggerPtr log);

  bool Exists(std::string_view name) const;
  // The first loader, newest first, that opens the name; "template with
  // name %s not found" when none does.
  core::Result<std::string> Open(std::string_view name) const;

  // "failed to get template: ..." when the template cannot be found or
  // parsed, "failed to execute template with name %s: ..." when it fails.
  core::Error Render(const std::string& name, const Vars& vars, exec::Writer& w);

 private:
  core::Result<std::shared_ptr<const Template>> get(const std::string& name);

  std::vector<loaders::LoaderPtr> templates_;
  Funcs funcs_;
  ValueWriter write_;
  logger::LoggerPtr log_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Template>> set_;
};

// The functions the renderer offers, for tests.
std::string EscapeQuery(std::string_view s);
std::string EscapePath(std::string_view s);

}  // namespace vvz::tmpl
