#pragma once
// A small text-template engine. A template is text with actions between
// "{{" and "}}"; "{{-" and "-}}" also drop the white space before or
// after the action. Actions:
//
//   {{ .Name }}            the variable Name (".A.B" a field of a record,
//                          "." the current value)
//   {{ fn arg... }}        a function of the set with its arguments (values
//                          as above, "double-quoted" text, whole numbers)
//   {{ range .List }}...{{ end }}         the body once per element, "."
//                                         being the element
//   {{ if .X }}...{{ else }}...{{ end }}  by the value's truth
//
// Printed values pass through the set's value writer.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/tmpl/value.h"

namespace vvz::tmpl {

using Func = std::function<core::Result<Value>(const std::vector<Value>& args)>;
using Funcs = std::map<std::string, Func>;
// Turns a printed value's text into what goes into the output.
using ValueWriter = std::function<std::string(std::string_view text)>;

struct Node;
using NodePtr = std::shared_ptr<const Node>;

// A parsed template.
class Template {
 public:
  Template(std::string name, std::vector<NodePtr> body) : name_(std::move(name)), body_(std::move(body)) {}
  const std::string& Name() const { return name_; }
  // The output, or the first failure (a missing variable, a function's
  // error).
  core::Result<std::string> Execute(const Vars& vars, const Funcs& funcs, const ValueWriter& write) const;

 private:
  std::string name_;
  std::vector<NodePtr> body_;
};

// Parses the text; the failure names the template and the line.
core::Result<std::shared_ptr<const Template>> Parse(const std::string& name, std::string_view text,
                                                    const Funcs& funcs);

// A value's printed text: text as it is, numbers in decimal, flags as
// true/false, lists as "[a b]".
std::string Print(const Value& v);

}  // namespace vvz::tmpl
