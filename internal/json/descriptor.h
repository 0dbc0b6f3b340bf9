#pragma once
// Record descriptors: one compile-time list of fields per record type, shared
// by the JSON codec and anything else that needs a record's keys (the row
// scanner, for instance).
//
//   template <> struct vvz::json::Describe<Foo> {
//     static constexpr auto fields = std::make_tuple(
//         vvz::json::Field("name", &Foo::Name),
//         vvz::json::Field("port", &Foo::Port, vvz::json::OmitEmpty),
//         vvz::json::Field("groups", &Foo::Groups, vvz::json::OmitAbsent),
//         vvz::json::Embed(&Foo::Inner));
//   };
//
// A record may instead carry the list itself, which avoids leaving its
// namespace to specialize Describe:
//
//   struct Foo {
//     std::string Name;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(vvz::json::Field("name", &Foo::Name));
//     }
//   };
//
// An embedded record contributes its fields inline, at the place of the
// Embed entry. Keys must be unique across a record and everything it embeds.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace vvz::json {

// When a field is left out of the written document.
enum class Omit {
  Never,   // always written; an absent optional is written as null
  Empty,   // left out when zero, false, empty text/list/map, or an absent optional
  Absent,  // left out only when the optional is absent; empty lists stay []
  Null,    // always written; an empty list or map as null, the form of an absent one
};
inline constexpr Omit OmitEmpty = Omit::Empty;
inline constexpr Omit OmitAbsent = Omit::Absent;
inline constexpr Omit NullWhenEmpty = Omit::Null;

template <class C, class M>
struct FieldDesc {
  using record_type = C;
  using member_type = M;
  std::string_view key;
  M C::*member;
  Omit omit;
};

template <class C, class M>
struct EmbedDesc {
  using record_type = C;
  using member_type = M;
  M C::*member;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*member, Omit omit = Omit::Never) {
  return {key, member, omit};
}

template <class C, class M>
constexpr EmbedDesc<C, M> Embed(M C::*member) {
  return {member};
}

// Specialize with `static constexpr auto fields = std::make_tuple(...)` and,
// optionally, `static constexpr std::string_view name` (the record's name in
// error messages; the type's unqualified name otherwise).
template <class T>
struct Describe {};

template <class T>
  requires requires { T::JsonFields(); }
struct Describe<T> {
  static constexpr auto fields = T::JsonFields();
};

template <class T>
concept Described = requires { std::tuple_size<std::remove_cvref_t<decltype(Describe<T>::fields)>>::value; };

namespace detail {

template <class T>
constexpr std::string_view ShortTypeNameOf() {
  std::string_view s = __PRETTY_FUNCTION__;
  auto start = s.find("T = ");
  if (start == std::string_view::npos) return s;
  s.remove_prefix(start + 4);
  auto end = s.find_first_of(";]");
  if (end != std::string_view::npos) s = s.substr(0, end);
  // Drop the namespaces, but not those of template arguments.
  auto head = s.substr(0, s.find('<'));
  if (auto colons = head.rfind("::"); colons != std::string_view::npos) s.remove_prefix(colons + 2);
  return s;
}

template <class E>
inline constexpr bool kIsEmbed = false;
template <class C, class M>
inline constexpr bool kIsEmbed<EmbedDesc<C, M>> = true;

template <class T, class Fn, class Get>
constexpr bool VisitFieldsThrough(Fn& fn, Get get);

template <class Entry, class Fn, class Get>
constexpr bool VisitEntry(const Entry& entry, Fn& fn, Get get) {
  auto access = [get, m = entry.member](auto& obj) -> auto& { return get(obj).*m; };
  if constexpr (kIsEmbed<Entry>) {
    static_assert(Described<typename Entry::member_type>, "an embedded member must be a described record");
    return VisitFieldsThrough<typename Entry::member_type>(fn, access);
  } else {
    return fn(entry, access);
  }
}

template <class T, class Fn, class Get>
constexpr bool VisitFieldsThrough(Fn& fn, Get get) {
  return std::apply([&](const auto&... entry) { return (VisitEntry(entry, fn, get) || ...); },
                    Describe<T>::fields);
}

// Calls fn(const FieldDesc&, get) for every field of T, embedded ones
// flattened in place, until fn returns true; returns whether it did.
template <class T, class Fn>
constexpr bool VisitFields(Fn&& fn) {
  auto self = [](auto& obj) -> auto& { return obj; };
  return VisitFieldsThrough<T>(fn, self);
}

}  // namespace detail

namespace detail {
template <class T>
inline constexpr std::string_view kShortTypeName = ShortTypeNameOf<T>();
}  // namespace detail

// The record's name in error messages.
template <Described T>
constexpr std::string_view RecordName() {
  if constexpr (requires { Describe<T>::name; }) {
    return Describe<T>::name;
  } else {
    return detail::kShortTypeName<T>;
  }
}

// Calls fn(std::string_view key, get) for every field of T in document
// order, embedded records flattened. get(obj) returns a reference to the
// field inside obj (const when obj is const), so the field's type is
//   std::remove_cvref_t<decltype(get(std::declval<T&>()))>.
template <Described T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  detail::VisitFields<T>([&](const auto& field, auto get) {
    fn(field.key, get);
    return false;
  });
}

// The number of fields of T, embedded ones counted individually.
template <Described T>
constexpr std::size_t FieldCount() {
  std::size_t n = 0;
  ForEachField<T>([&](std::string_view, auto) { ++n; });
  return n;
}

}  // namespace vvz::json
