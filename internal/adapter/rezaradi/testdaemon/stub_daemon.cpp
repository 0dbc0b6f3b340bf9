/*
 * Runs an httplib server on its own thread and answers the routes registered in the constructor.
 * The constructor binds the port, starts the thread and waits for it to listen; the destructor
 * stops the server and joins the thread. Each route first goes through begin, which records the
 * request and applies the delay and the forced status; the routes other than "/status" also go
 * through the token check in secured. Handler threads and the test share the recorded data and
 * settings under mu_, while the forced status, the poll limit and the queue flag are atomics.
 */
#include "internal/adapter/rezaradi/testdaemon/stub_daemon.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "internal/core/context.h"
#include "internal/token/token.h"

namespace vvz::adapter::rezaradi::testdaemon {

namespace dto = vvz::dto::rezaradi;

namespace {

// Codes not listed share the text of a 500, but ErrorAnswer still sends the code it was given: 503
// goes out as status 503 with "Internal Server Error".
std::string Reason(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    default: return "Internal Server Error";
  }
}

void ErrorAnswer(httplib::Response& res, int code) {
  res.status = code;
  res.set_content(dto::Body(dto::ErrorResponse{.Version = "v1", .Error = Reason(code)}), "application/json");
}

// The lambda takes unsigned char because tolower is undefined for negative char values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

StubDaemon::StubDaemon(StubOptions options) : options_(std::move(options)) {
  if (!options_.cert_file.empty() && !options_.key_file.empty())
    server_ = std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
  else
    server_ = std::make_unique<httplib::Server>();
  auto& s = *server_;
  const std::string p(dto::kPrefix);

  // Shared first steps of every route: record, pause, forced answers.
  auto begin = [this](const std::string& route, const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> headers;
    // Names are stored in lower case, which LastHeader relies on for its lookup. Of a header sent
    // twice one value remains.
    for (const auto& [k, v] : req.headers) headers[Lower(k)] = v;
    std::string query;
    // Rebuilt from the parsed parameters, which httplib keeps decoded and sorted by key, so the
    // text can differ from the wire: "b=2&a=1" is recorded as "a=1&b=2".
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    Record(route, headers, query);
    core::Duration d;
    {
      // The delay is copied under the lock and slept without it, so a slow answer holds up neither
      // the setters nor other handlers.
      std::lock_guard lock(mu_);
      d = delay_;
    }
    if (d > core::Duration()) core::Context::Background().Sleep(d);
    // Checked after Record and before the token, so a forced 500 still counts as a hit and also
    // hides a missing token.
    if (int code = forced_status_.load()) {
      ErrorAnswer(res, code);
      return false;
    }
    return true;
  };
  auto secured = [this, begin](const std::string& route, const httplib::Request& req, httplib::Response& res) {
    // False means the error answer is already written, and the handler must return without
    // touching res.
    if (!begin(route, req, res)) return false;
    if (!Authorized(req.get_header_value("Authorization"))) {
      ErrorAnswer(res, 401);
      return false;
    }
    return true;
  };

  s.Get(p + "/status", [this, begin](const httplib::Request& req, httplib::Response& res) {
    if (!begin("status", req, res)) return;
    std::lock_guard lock(mu_);
    if (!status_body_.empty()) {
      res.set_content(status_body_, "application/json");
      return;
    }
    dto::StatusResponse out;
    out.Data = {.Cluster = options_.cluster, .Uptime = 42, .ClusterStore = {"http://127.0.0.1:2379"},
                .NetInterfaces = options_.net_interfaces, .LogLevel = "info", .RunServices = 2,
                .ClusterUUID = cluster_uuid_, .BootUUID = "0b7d5a38-93a4-4c2f-a36c-5fd5bb3e0e11"};
    res.set_content(dto::Body(out), "application/json");
  });
  s.Get(p + "/restart", [secured](const httplib::Request& req, httplib::Response& res) {
    if (!secured("restart", req, res)) return;
    res.set_content(dto::Body(dto::StatusResponseOK{.Version = "v1", .Data = "OK"}), "");
  });
  s.Post(p + "/reset-errors", [secured](const httplib::Request& req, httplib::Response& res) {
    if (!secured("reset-errors", req, res)) return;
    res.set_content(dto::Body(dto::Response{.Version = "v1", .Data = "OK"}), "application/json");
  });
  s.Post(p + "/commands", [this, secured](const httplib::Request& req, httplib::Response& res) {
    if (!secured("commands", req, res)) return;
    dto::RequestRPC rpc;
    // A body that does not decode gets 400 even when the queue is full. Neither refusal stores the
    // command, though Hits has counted the request.
    if (json::Decode(req.body, rpc)) return ErrorAnswer(res, 400);
    if (queue_full_) return ErrorAnswer(res, 429);
    std::lock_guard lock(mu_);
    commands_.push_back(rpc);
    res.set_content(dto::Body(dto::Response{.Version = "v1", .Data = "OK"}), "application/json");
  });
  s.Get(p + R"(/commands/([^/]+))", [this, secured](const httplib::Request& req, httplib::Response& res) {
    if (!secured("command-status", req, res)) return;
    std::string id = req.matches[1];
    std::lock_guard lock(mu_);
    auto it = std::find_if(commands_.begin(), commands_.end(), [&](const auto& c) { return c.ID == id; });
    // An unknown id stops at the first test and gets no poll counter. The counter is compared
    // before it is raised: with a limit of 2, polls see 0 and 1 and get 404, and the third sees 2
    // and gets the result.
    if (it == commands_.end() || polls_[id]++ < pending_polls_) return ErrorAnswer(res, 404);
    // The result echoes the stored method and parameters, so a test can tell which command it
    // belongs to.
    dto::DataRPC result{.IsSuccess = true, .Data = {{"method", it->Method}, {"params", it->Params}}, .Error = {}};
    res.set_content(dto::Body(dto::Response{.Version = "v1", .Data = json::ToJSON(result)}), "application/json");
  });

  if (options_.port > 0)
    port_ = s.bind_to_port(options_.host, options_.port) ? options_.port : 0;
  else
    port_ = s.bind_to_any_port(options_.host);
  // After a failed bind port_ is 0 and no thread is started, so Running() reports false; the
  // constructor does not throw for it.
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to 5000 pauses of 1 ms, about 5 s. stop() has no effect on a server that is not
  // running yet, so a destructor that ran too early would wait in join for a loop nobody ends.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StubDaemon::~StubDaemon() {
  if (server_) server_->stop();
  // stop() makes listen_after_bind return, which lets join finish before the members the handlers
  // use are destroyed. After a failed bind there is no thread to join.
  if (thread_.joinable()) thread_.join();
}

void StubDaemon::SetStatusBody(std::string body) {
  std::lock_guard lock(mu_);
  status_body_ = std::move(body);
}

void StubDaemon::SetClusterUUID(std::string id) {
  std::lock_guard lock(mu_);
  cluster_uuid_ = std::move(id);
}

void StubDaemon::SetDelay(core::Duration d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

void StubDaemon::Record(const std::string& route, const std::map<std::string, std::string>& headers,
                        std::string query) {
  // One lock covers all three updates, so the headers and the query kept always belong to the same
  // request.
  std::lock_guard lock(mu_);
  ++hits_[route];
  last_headers_ = headers;
  last_query_ = std::move(query);
}

// The scheme must match exactly, including case and the space. White space around the token is
// dropped before validation, and an empty error from Validate means the token is accepted.
bool StubDaemon::Authorized(const std::string& header) const {
  constexpr std::string_view kBearer = "Bearer ";
  if (!header.starts_with(kBearer)) return false;
  std::string tok = header.substr(kBearer.size());
  while (!tok.empty() && std::isspace(static_cast<unsigned char>(tok.back()))) tok.pop_back();
  while (!tok.empty() && std::isspace(static_cast<unsigned char>(tok.front()))) tok.erase(0, 1);
  auto v = token::NewValidator();
  if (options_.keys) v.WithKeys(options_.keys);
  return !v.Validate(core::Context::Background(), tok);
}

// Takes the short route label given to begin, such as "command-status", not the URL path. A route
// never requested gives 0.
int StubDaemon::Hits(const std::string& route) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(route);
  return it == hits_.end() ? 0 : it->second;
}

// The name may be in any case. A header that was absent and one that was empty both give "".
std::string StubDaemon::LastHeader(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = last_headers_.find(Lower(name));
  return it == last_headers_.end() ? std::string() : it->second;
}

std::string StubDaemon::LastQuery() const {
  std::lock_guard lock(mu_);
  return last_query_;
}

std::vector<dto::RequestRPC> StubDaemon::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

}  // namespace vvz::adapter::rezaradi::testdaemon
