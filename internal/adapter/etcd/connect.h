#pragma once
// Opening the store of a cluster from its connection settings: endpoints
// (TLS when any of them is https), a blocking dial bounded by the store
// time-out, the store retrier and the lock session lifetime.

#include <memory>

#include "internal/adapter/etcd/etcd_v3_store.h"
#include "internal/adapter/etcd/tls_material.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"

namespace vvz::adapter::etcd {

// Reads the PEM files of a TLS client: the CA bundle (when given, its
// certificates become the only trusted roots) and the client certificate
// and key (used only when both are given).
core::Result<TLSMaterial> LoadTLSMaterial(const std::string& certFile, const std::string& keyFile,
                                          const std::string& caFile);

core::Result<std::shared_ptr<EtcdV3Store>> NewStoreFromConnInfo(const core::Context& ctx,
                                                                const entities::store::ClusterStoreConnInfo& info,
                                                                logger::LoggerPtr log);

}  // namespace vvz::adapter::etcd
