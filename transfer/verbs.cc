/*
 * Resolves the libibverbs entry points at run time and fills a table of function pointers, putting
 * a typed failing stub wherever a symbol is not found, so callers never test for null. Operations
 * that the verbs header implements inline are dispatched through the device context's own tables,
 * with older exported calls as fallback for port and device queries. DeviceList borrows a Library
 * to fetch and free its list, so that Library must outlive it.
 */
#include "transfer/verbs.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace kvharbor_transfer::verbs {

namespace {

// What a missing entry point does: fail as the verbs call would, with
// EOPNOTSUPP.
template <typename R, typename... A>
R unavailable(A...) {
  errno = EOPNOTSUPP;
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else if constexpr (std::is_same_v<R, ssize_t>) {
    // Negative here because the GID table query reports a count on success; a positive code would
    // read as entries found.
    return -EOPNOTSUPP;
  } else {
    return EOPNOTSUPP;
  }
}

// The unnamed third parameter serves only to deduce R and A, so the stub gets exactly the
// signature of the entry point it replaces.
template <typename R, typename... A>
auto bind(void* handle, const char* symbol, R (*)(A...)) -> R (*)(A...) {
  void* found = handle != nullptr ? dlsym(handle, symbol) : nullptr;
  if (found == nullptr) return &unavailable<R, A...>;
  return reinterpret_cast<R (*)(A...)>(found);
}

// The extended context when the provider's table reaches the operation at
// `op_offset`, else null (the header's verbs_get_ctx_op; the caller checks
// that the operation is set).
verbs_context* extended_with(ibv_context* context, std::size_t op_offset) {
  verbs_context* vctx = verbs_get_ctx(context);
  // The struct grows at its front, so an operation's distance from the end is what stays fixed.
  // With a size of 600 and an offset of 520, the provider must report at least 80 bytes.
  if (vctx == nullptr || vctx->sz < sizeof(*vctx) - op_offset) return nullptr;
  return vctx;
}

}  // namespace

const Library& Library::instance() {
  // Never deleted, so the bound pointers stay valid even during static destruction.
  static const Library* library = new Library(kLibraryName);  // lives as long as the process
  return *library;
}

Library::Library(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
#define KVHARBOR_VERBS_BIND(member, symbol) member = bind(handle_, #symbol, member);
  KVHARBOR_VERBS_ENTRY_POINTS(KVHARBOR_VERBS_BIND)
#undef KVHARBOR_VERBS_BIND
}

Library::~Library() {
  if (handle_ != nullptr) dlclose(handle_);
}

int Library::query_port(ibv_context* context, std::uint8_t port_num, ibv_port_attr* attr) const {
  verbs_context* vctx = extended_with(context, offsetof(verbs_context, query_port));
  if (vctx != nullptr && vctx->query_port != nullptr) {
    return vctx->query_port(context, port_num, attr, sizeof(*attr));
  }
  // The compat call fills an older, shorter layout; zeroing first keeps the newer fields from
  // holding garbage.
  std::memset(attr, 0, sizeof(*attr));
  return compat_query_port(context, port_num, reinterpret_cast<_compat_ibv_port_attr*>(attr));
}

int Library::query_device_ex(ibv_context* context, ibv_device_attr_ex* attr) const {
  verbs_context* vctx = extended_with(context, offsetof(verbs_context, query_device_ex));
  if (vctx != nullptr && vctx->query_device_ex != nullptr) {
    const int rc = vctx->query_device_ex(context, nullptr, attr, sizeof(*attr));
    // Only "not supported" answers fall through to the basic query; other results, success
    // included, are final.
    if (rc != EOPNOTSUPP && rc != ENOSYS) return rc;
  }
  std::memset(attr, 0, sizeof(*attr));
  return query_device(context, &attr->orig_attr);
}

ssize_t Library::query_gid_table(ibv_context* context, std::span<ibv_gid_entry> entries,
                                 std::uint32_t flags) const {
  return query_gid_table_sized(context, entries.data(), entries.size(), flags,
                               sizeof(ibv_gid_entry));
}

ibv_qp* Library::create_qp_ex(ibv_context* context, ibv_qp_init_attr_ex* attr) const {
  // Exact equality matters: a further mask bit asks for something the basic call cannot see, so it
  // takes the extended path, which has no fallback. The cast relies on both structs sharing their
  // leading fields.
  if (attr->comp_mask == IBV_QP_INIT_ATTR_PD) {
    return create_qp(attr->pd, reinterpret_cast<ibv_qp_init_attr*>(attr));
  }
  verbs_context* vctx = extended_with(context, offsetof(verbs_context, create_qp_ex));
  if (vctx == nullptr || vctx->create_qp_ex == nullptr) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return vctx->create_qp_ex(context, attr);
}

int Library::post_send(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) {
  return qp->context->ops.post_send(qp, wr, bad_wr);
}

int Library::post_recv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  return qp->context->ops.post_recv(qp, wr, bad_wr);
}

int Library::poll_cq(ibv_cq* cq, int num_entries, ibv_wc* wc) {
  return cq->context->ops.poll_cq(cq, num_entries, wc);
}

DeviceList::DeviceList(const Library& lib) : lib_(lib) {
  int count = 0;
  list_ = lib.get_device_list(&count);
  // An empty but non-null list still counts as ok().
  count_ = list_ != nullptr && count > 0 ? count : 0;
}

DeviceList::~DeviceList() {
  if (list_ != nullptr) lib_.free_device_list(list_);
}

}  // namespace kvharbor_transfer::verbs
