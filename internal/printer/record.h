#pragma once
// How a record type declares itself to the printer: one list of its
// fields in output order, each with its name, the column title, the sort
// key and the JSON key.
//
//   struct Row {
//     std::string Status;
//     int Port = 0;
//     static constexpr auto PrinterFields() {
//       return std::make_tuple(
//           printer::Field("Status", &Row::Status, {.title = "STATUS", .sort = "status", .json = "status"}),
//           printer::Field("Port", &Row::Port, {.json = "port", .omit = json::OmitEmpty}));
//     }
//   };
//
// (or specialize printer::Describe<Row> with `static constexpr auto fields`).
// A field without a title is titled by its name; one without a JSON key is
// written under its name. Every declared field is an output field.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "internal/json/descriptor.h"

namespace vvz::printer {

// The output declarations of one field.
struct Tags {
  std::string_view title{};  // column title; the field name when empty
  std::string_view sort{};   // the key under which the field orders records
  std::string_view json{};   // JSON key; the field name when empty
  json::Omit omit = json::Omit::Never;
};

template <class C, class M>
struct FieldDecl {
  using record_type = C;
  using member_type = M;
  std::string_view name;
  M C::*member;
  Tags tags;

  constexpr std::string_view Title() const { return tags.title.empty() ? name : tags.title; }
  constexpr std::string_view JsonKey() const { return tags.json.empty() ? name : tags.json; }
};

template <class C, class M>
constexpr FieldDecl<C, M> Field(std::string_view name, M C::*member, Tags tags = {}) {
  return {name, member, tags};
}

template <class T>
struct Describe {};

template <class T>
  requires requires { T::PrinterFields(); }
struct Describe<T> {
  static constexpr auto fields = T::PrinterFields();
};

// A type the printer can show as a record.
template <class T>
concept Record = requires { std::tuple_size<std::remove_cvref_t<decltype(Describe<T>::fields)>>::value; };

// Calls fn(decl) for every declared field of T, in order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... decl) { (fn(decl), ...); }, Describe<T>::fields);
}

}  // namespace vvz::printer
