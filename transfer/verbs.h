// The seam to libibverbs: the library is opened by its soname when the
// module loads, and every verbs operation the backend performs goes through
// a Library. When the library (or one of its entry points) is missing, the
// operation fails as a verbs call fails, with EOPNOTSUPP, so the backend's
// own checks report it ("failed to get device list").
//
// The header's inline helpers (ibv_post_send, ibv_poll_cq, ibv_query_port,
// ...) would bind the library at link time; the same dispatch is done here
// through the context's operation tables instead.
//
// Verbs objects are held by std::shared_ptr whose deleter releases the
// object (ibv_destroy_qp, ibv_dereg_mr, ...) and then lets go of what it
// was made from, so a protection domain or device context outlives every
// queue pair and registration made from it.
//
// Thread-safety: a Library is immutable after construction; verbs calls on
// distinct objects may run on any thread (callers serialise posting to one
// queue pair themselves).
#pragma once

#include <infiniband/verbs.h>

#include <cstddef>
#include <memory>
#include <span>

namespace kvharbor_transfer::verbs {

// The soname the module opens.
inline constexpr char kLibraryName[] = "libibverbs.so.1";

// The library's exported entry points the backend calls, as (member, symbol).
#define KVHARBOR_VERBS_ENTRY_POINTS(X)           \
  X(get_device_list, ibv_get_device_list)        \
  X(free_device_list, ibv_free_device_list)      \
  X(get_device_name, ibv_get_device_name)        \
  X(open_device, ibv_open_device)                \
  X(close_device, ibv_close_device)              \
  X(alloc_pd, ibv_alloc_pd)                      \
  X(dealloc_pd, ibv_dealloc_pd)                  \
  X(query_device, ibv_query_device)              \
  X(compat_query_port, ibv_query_port)           \
  X(query_gid, ibv_query_gid)                    \
  X(query_gid_table_sized, _ibv_query_gid_table) \
  X(create_cq, ibv_create_cq)                    \
  X(destroy_cq, ibv_destroy_cq)                  \
  X(create_qp, ibv_create_qp)                    \
  X(modify_qp, ibv_modify_qp)                    \
  X(query_qp, ibv_query_qp)                      \
  X(destroy_qp, ibv_destroy_qp)                  \
  X(qp_to_qp_ex, ibv_qp_to_qp_ex)                \
  X(reg_mr, ibv_reg_mr)                          \
  X(dereg_mr, ibv_dereg_mr)                      \
  X(create_ah, ibv_create_ah)                    \
  X(destroy_ah, ibv_destroy_ah)

class Library {
 public:
  // The process-wide library, opened by kLibraryName on first use; the
  // module calls this at load so that the library is bound at import.
  static const Library& instance();

  // Opens the library by `soname`; entry points it does not provide (all of
  // them when it does not open) fail with EOPNOTSUPP.
  explicit Library(const char* soname);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Whether the shared library was found.
  bool loaded() const { return handle_ != nullptr; }

#define KVHARBOR_VERBS_MEMBER(member, symbol) decltype(&::symbol) member;
  KVHARBOR_VERBS_ENTRY_POINTS(KVHARBOR_VERBS_MEMBER)
#undef KVHARBOR_VERBS_MEMBER

  // The header's inline helpers, dispatched the same way.
  int query_port(ibv_context* context, std::uint8_t port_num, ibv_port_attr* attr) const;
  int query_device_ex(ibv_context* context, ibv_device_attr_ex* attr) const;
  // Entries read, or a negative error number.
  ssize_t query_gid_table(ibv_context* context, std::span<ibv_gid_entry> entries,
                          std::uint32_t flags) const;
  ibv_qp* create_qp_ex(ibv_context* context, ibv_qp_init_attr_ex* attr) const;
  static int post_send(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr);
  static int post_recv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr);
  static int poll_cq(ibv_cq* cq, int num_entries, ibv_wc* wc);

 private:
  void* handle_;  // dlopen handle, or null
};

// Takes ownership of `raw` (null gives null): when the last holder lets go,
// `release` runs on it and then the `owners` it was made from are dropped.
template <typename T, typename... Owners>
std::shared_ptr<T> adopt(T* raw, int (*release)(T*), Owners... owners) {
  if (raw == nullptr) return nullptr;
  return std::shared_ptr<T>(
      raw, [release, ... owners = std::move(owners)](T* object) { release(object); });
}

// The device list, released (ibv_free_device_list) with its holder.
class DeviceList {
 public:
  explicit DeviceList(const Library& lib);
  ~DeviceList();
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  // False when the list could not be read.
  bool ok() const { return list_ != nullptr; }
  std::span<ibv_device* const> devices() const { return {list_, static_cast<std::size_t>(count_)}; }

 private:
  const Library& lib_;
  ibv_device** list_ = nullptr;
  int count_ = 0;
};

}  // namespace kvharbor_transfer::verbs
