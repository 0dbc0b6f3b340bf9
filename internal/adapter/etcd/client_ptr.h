#pragma once
// The handle of an etcd client, for headers that pass one along without
// calling it: the gRPC declarations stay in client.h.

#include <memory>

namespace vvz::adapter::etcd {

class Client;
using ClientPtr = std::shared_ptr<Client>;

}  // namespace vvz::adapter::etcd
