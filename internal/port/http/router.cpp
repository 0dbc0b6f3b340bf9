/*
 * Collects routes in a Tree shared by all routers of one hierarchy and picks the best match for
 * each request. Route and Group add a Node that carries a prefix and middlewares, and each route
 * remembers the Node it was registered on. The first request triggers Build, which wraps the
 * handlers in their groups' middlewares and Dispatch in the root's. After that a request passes
 * the root middlewares, then Dispatch, then the group middlewares and the handler.
 */
#include "internal/port/http/router.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vvz::port::http {

struct Router::Node {
  std::string prefix;  // full prefix of the routes registered here
  // Parents own their children through shared pointers and the Tree owns the root, so this back
  // pointer and RouteEntry::node stay valid as long as the Tree lives.
  Node* parent = nullptr;
  std::vector<Middleware> middlewares;
  std::vector<std::shared_ptr<Node>> children;
};

namespace {

// The numbers are the match scores: a larger one is more specific and wins in Dispatch.
enum class SegKind { Static = 2, Param = 1, Rest = 0 };

struct Segment {
  SegKind kind;
  std::string text;  // literal text or parameter name
};

struct RouteEntry {
  std::string method;
  std::string pattern;
  std::vector<Segment> segments;
  Handler handler;
  Router::Node* node;
};

// "/a/b" gives {"a", "b"}, "/a/" gives {"a", ""} and "/" gives {""}. The empty last segment is
// what keeps "/a/" distinct from "/a". A path without a leading '/' gives nothing.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      break;
    }
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::vector<Segment> ParsePattern(std::string_view pattern) {
  std::vector<Segment> segs;
  for (auto& s : SplitPath(pattern)) {
    if (s == "*") segs.push_back({SegKind::Rest, "*"});
    else if (s.size() >= 2 && s.front() == '{' && s.back() == '}')
      segs.push_back({SegKind::Param, s.substr(1, s.size() - 2)});
    else segs.push_back({SegKind::Static, s});
  }
  return segs;
}

// Joins a prefix and a pattern the way they read: "/a" + "/b" = "/a/b".
std::string JoinPattern(std::string_view prefix, std::string_view pattern) {
  // Exactly one '/' ends up at the seam when the pattern has at most one in front: "/a/" + "b" and
  // "/a" + "/b" both give "/a/b".
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (pattern.empty() || pattern.front() != '/') p += '/';
  p += pattern;
  return p;
}

using Score = std::vector<int>;
using Captures = std::vector<std::pair<std::string, std::string>>;

// Compares segment by segment and fills score and caps afresh for this route; after a false return
// both may be partly filled and mean nothing.
bool Match(const RouteEntry& route, const std::vector<std::string>& raw, const std::vector<std::string>& decoded,
           Score& score, Captures& caps) {
  score.clear();
  caps.clear();
  size_t i = 0;
  for (const auto& seg : route.segments) {
    if (seg.kind == SegKind::Rest) {
      std::string rest;
      for (size_t j = i; j < raw.size(); ++j) {
        if (j > i) rest += '/';
        rest += raw[j];
      }
      caps.emplace_back("*", UnescapePath(rest));
      score.push_back(static_cast<int>(SegKind::Rest));
      return true;
    }
    if (i >= decoded.size()) return false;
    if (seg.kind == SegKind::Static) {
      if (decoded[i] != seg.text) return false;
    } else {
      if (decoded[i].empty()) return false;
      caps.emplace_back(seg.text, decoded[i]);
    }
    score.push_back(static_cast<int>(seg.kind));
    ++i;
  }
  // Path segments left over mean no match: "/healthz/" has a second, empty segment that "/healthz"
  // does not cover.
  return i == decoded.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void DefaultNotFound(ResponseWriter& w, Request&) { Error(w, "Not Found", 404); }
void DefaultMethodNotAllowed(ResponseWriter& w, Request&) { w.WriteHeader(405); }

}  // namespace

// For "%2F" the digits are 2 and 15, and 2 * 16 + 15 = 47 is '/'. A '+' stays a '+', as it has no
// special meaning in a path.
std::string UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct Router::Tree {
  std::shared_ptr<Node> root = std::make_shared<Node>();
  std::vector<RouteEntry> routes;
  Handler not_found = DefaultNotFound;
  Handler method_not_allowed = DefaultMethodNotAllowed;

  std::once_flag built;
  Handler entry;  // root middlewares around Dispatch

  // Must run only once, since it replaces each handler with its wrapped form and a second run
  // would wrap it again. Middlewares are read from the nodes here, so one added to a group after
  // its routes still applies to them.
  void Build() {
    for (auto& route : routes) {
      std::vector<Node*> chain;
      // Climbing the parents yields the innermost node first; the reversal puts outer groups
      // before inner ones. The root is left out because its middlewares go around Dispatch
      // instead.
      for (Node* n = route.node; n && n != root.get(); n = n->parent) chain.push_back(n);
      std::reverse(chain.begin(), chain.end());
      std::vector<Middleware> mws;
      for (Node* n : chain) mws.insert(mws.end(), n->middlewares.begin(), n->middlewares.end());
      route.handler = Chain(mws, std::move(route.handler));
    }
    entry = Chain(root->middlewares, [this](ResponseWriter& w, Request& r) { Dispatch(w, r); });
  }

  void Dispatch(ResponseWriter& w, Request& r) const {
    // The path is split while still escaped and decoded per segment afterwards, so "a%2Fb" stays
    // one segment with the value "a/b". Splitting the decoded path would make two of it.
    std::string_view raw_path = r.target;
    raw_path = raw_path.substr(0, raw_path.find('?'));
    if (raw_path.empty()) raw_path = r.path;
    std::vector<std::string> raw = SplitPath(raw_path);
    std::vector<std::string> decoded;
    decoded.reserve(raw.size());
    for (auto& s : raw) decoded.push_back(UnescapePath(s));

    const RouteEntry* best = nullptr;
    Score best_score, score;
    Captures best_caps, caps;
    std::vector<std::string> allowed;
    bool path_known = false;
    if (!raw.empty()) {
      for (const auto& route : routes) {
        if (!Match(route, raw, decoded, score, caps)) continue;
        path_known = true;
        // The path matched but the method did not: the route only contributes to the Allow list,
        // and a later route may still take the request.
        if (!route.method.empty() && route.method != r.method) {
          if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end())
            allowed.push_back(route.method);
          continue;
        }
        // Scores compare from the left: for "/x/static" the static route has {2, 2} and "/x/{id}"
        // has {2, 1}, so the static one wins. On a tie the route registered first stays. The
        // captures are copied because the next Match clears caps.
        if (!best || score > best_score) {
          best = &route;
          best_score = score;
          best_caps = caps;
        }
      }
    }
    if (best) {
      for (auto& [k, v] : best_caps) r.SetPathValue(k, v);
      r.SetRoutePattern(best->pattern);
      best->handler(w, r);
      return;
    }
    if (path_known) {
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      w.Header().Set("Allow", allow);
      method_not_allowed(w, r);
      return;
    }
    not_found(w, r);
  }
};

Router::Router() : tree_(std::make_shared<Tree>()) { node_ = tree_->root; }

Router& Router::Use(Middleware mw) {
  node_->middlewares.push_back(std::move(mw));
  return *this;
}

Router& Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  std::string full = JoinPattern(node_->prefix, pattern);
  tree_->routes.push_back(RouteEntry{std::string(method), full, ParsePattern(full), std::move(h), node_.get()});
  return *this;
}

Router& Router::Route(std::string_view prefix, const std::function<void(Router&)>& fn) {
  auto child = std::make_shared<Node>();
  child->prefix = JoinPattern(node_->prefix, prefix);
  while (child->prefix.size() > 1 && child->prefix.back() == '/') child->prefix.pop_back();
  child->parent = node_.get();
  node_->children.push_back(child);
  // sub lives only during fn, but the node it fills stays in the tree.
  Router sub(tree_, child);
  fn(sub);
  return *this;
}

Router& Router::Group(const std::function<void(Router&)>& fn) {
  auto child = std::make_shared<Node>();
  child->prefix = node_->prefix;
  child->parent = node_.get();
  node_->children.push_back(child);
  Router sub(tree_, child);
  fn(sub);
  return *this;
}

// There is one fallback per Tree, so setting it on a router inside Route or Group changes it for
// the whole hierarchy.
Router& Router::NotFound(Handler h) {
  tree_->not_found = std::move(h);
  return *this;
}

Router& Router::MethodNotAllowed(Handler h) {
  tree_->method_not_allowed = std::move(h);
  return *this;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  // Concurrent first requests wait here until the build is complete. A route added later would be
  // served without its group's middlewares.
  std::call_once(tree_->built, [this] { tree_->Build(); });
  tree_->entry(w, r);
}

Handler Router::AsHandler() const {
  // The copy shares the Tree, so the handler keeps the routes alive after the original Router is
  // gone.
  Router self = *this;
  return [self](ResponseWriter& w, Request& r) { self.ServeHTTP(w, r); };
}

}  // namespace vvz::port::http
