#pragma once
// Router: routes requests by method and path pattern to handlers.
//
//   Router r;
//   r.Use(metrics->ChiMiddleware);            // wraps every request, 404s included
//   r.Get("/healthz", health);
//   r.Route("/rezaradi/v1", [&](Router& api) {
//     api.Get("/status", status);
//     api.Group([&](Router& secured) {
//       secured.Use(requireToken);             // only the group's routes
//       secured.Get("/commands/{id}", commandResult);
//     });
//   });
//   Handler h = r.AsHandler();
//
// Patterns are '/'-separated segments; "{name}" captures one segment
// (Request::PathValue("name")), a last segment "*" captures the rest.
// Static segments win over captures, captures over "*". A path no route
// matches answers 404 "Not Found\n"; a path whose routes all want other
// methods answers 405 with an "Allow" header. Every route is registered
// before the router serves its first request.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/port/http/handler.h"

namespace vvz::port::http {

class Router {
 public:
  Router();

  // Adds a middleware. On the top-level router it wraps the whole routing
  // (it runs for unmatched requests too and sees the matched pattern once
  // the handler has returned); inside Route and Group it wraps only their
  // routes. Middlewares run in the order added.
  Router& Use(Middleware mw);

  // method "" accepts every method.
  Router& Handle(std::string_view method, std::string_view pattern, Handler h);
  Router& Get(std::string_view pattern, Handler h) { return Handle("GET", pattern, std::move(h)); }
  Router& Head(std::string_view pattern, Handler h) { return Handle("HEAD", pattern, std::move(h)); }
  Router& Post(std::string_view pattern, Handler h) { return Handle("POST", pattern, std::move(h)); }
  Router& Put(std::string_view pattern, Handler h) { return Handle("PUT", pattern, std::move(h)); }
  Router& Patch(std::string_view pattern, Handler h) { return Handle("PATCH", pattern, std::move(h)); }
  Router& Delete(std::string_view pattern, Handler h) { return Handle("DELETE", pattern, std::move(h)); }

  // Routes registered by fn on the given router live under prefix.
  Router& Route(std::string_view prefix, const std::function<void(Router&)>& fn);
  // Routes registered by fn share this router's prefix and get fn's middlewares.
  Router& Group(const std::function<void(Router&)>& fn);

  Router& NotFound(Handler h);
  Router& MethodNotAllowed(Handler h);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that serves through this router (sharing its routes).
  Handler AsHandler() const;

  struct Tree;
  struct Node;

 private:
  Router(std::shared_ptr<Tree> tree, std::shared_ptr<Node> node) : tree_(std::move(tree)), node_(std::move(node)) {}
  std::shared_ptr<Tree> tree_;
  std::shared_ptr<Node> node_;
};

// Percent-decodes one path segment; malformed escapes stay as they are.
std::string UnescapePath(std::string_view s);

}  // namespace vvz::port::http
