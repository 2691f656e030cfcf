// The TransferEngine class from C++: how it resolves the NIC and the RPC
// port, and what a poisoned engine mutex makes of every method.
#include "python/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace kvharbor::python {
namespace {

using kvharbor_test::ScopedEnv;

// The device name wins over the environment variable unless it is blank: "  dev0 " with dev1 set
// still gives dev0. When both are blank there is no NIC.
TEST(ResolveTransferNicTest, Table) {
  struct Case {
    const char* device_name;
    std::optional<std::string> env;  // KVHARBOR_TRANSFER_NIC; nullopt: unset
    std::optional<std::string> nic;
  };
  // Trimming covers Unicode spaces at the ends but leaves inner ones, as in "mlx5 0". The literals
  // are split after the escapes because a hex escape takes in all hex digits that follow, and the
  // d and e of "dev" are such digits.
  const Case cases[] = {
      {"  dev0 ", std::nullopt, "dev0"},
      {"  dev0 ", "dev1", "dev0"},
      {"", " dev1\t", "dev1"},
      {"   ", std::nullopt, std::nullopt},
      {"   ", "  ", std::nullopt},
      {"", "", std::nullopt},
      {"\xe3\x80\x80"
       "dev2\xc2\xa0",
       std::nullopt, "dev2"},  // U+3000, U+00A0
      {"mlx5 0", std::nullopt, "mlx5 0"},
      {"",
       "\xff"
       "dev3",
       std::nullopt},  // not valid text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.device_name + "' / " + c.env.value_or("(unset)"));
    // A nullopt unsets the variable, so a value from the caller's environment cannot decide a row.
    // The object needs a name, or it would restore the variable before the check.
    const ScopedEnv env(kTransferNicEnvVar, c.env);
    EXPECT_EQ(resolve_transfer_nic(c.device_name), c.nic);
  }
}

TEST(ResolveTransferRpcPortTest, Table) {
  struct Case {
    const char* local_hostname;
    std::optional<std::uint16_t> port;
  };
  // Ports run from 1 to 65535; one plus sign and leading zeros are accepted, a minus sign or a
  // space is not. Without brackets the last colon counts, so "::1" gives 1. With brackets the port
  // must directly follow the last one: "[a]:b]:7" gives 7, while "[::1]x:5" and "[::1]:5:6" give
  // none.
  const Case cases[] = {
      {"192.0.2.1:900", 900},
      {"[fe80::1]:900", 900},
      {"[fe80::1]", std::nullopt},
      {"host:+80", 80},
      {"host:080", 80},
      {"host:65535", 65535},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:-80", std::nullopt},
      {"host: 80", std::nullopt},
      {"host:", std::nullopt},
      {"host", std::nullopt},
      {"::1", 1},
      {"[a]:b]:7", 7},
      {"host:8o", std::nullopt},
      {"host:++80", std::nullopt},
      {"host:+", std::nullopt},
      {"[::1]x:5", std::nullopt},
      {"[::1]:5:6", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_transfer_rpc_port(c.local_hostname), c.port) << c.local_hostname;
  }
}

// Standard error redirected into a file for the object's lifetime.
class CapturedStderr {
 public:
  CapturedStderr() : path_(dir_.str() + "/stderr") {
    std::fflush(stderr);
    // A duplicate of the real standard error, kept so that restore() can put it back.
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  // Covers a test that leaves early through a failed assertion, before text() was called.
  ~CapturedStderr() { restore(); }

  // What was written, restoring standard error first.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  void restore() {
    // -1 marks that standard error is already back, so the destructor does nothing after text().
    if (saved_ < 0) return;
    // Whatever stdio still buffers must reach the file before the descriptor changes, or it would
    // end up on the real standard error.
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  // Declared before path_, because members are initialised in this order and path_ is built from
  // the directory's name.
  kvharbor_test::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

class PoisonedEngineTest : public ::testing::Test {
 protected:
  // PyGILState_Ensure needs an interpreter that is already initialised.
  void SetUp() override { gil_ = PyGILState_Ensure(); }
  void TearDown() override {
    PyErr_Clear();
    PyGILState_Release(gil_);
  }

 private:
  PyGILState_STATE gil_;
};

TEST_F(PoisonedEngineTest, EveryMethodRefusesTheEngine) {
  Ref module = Ref::steal(PyImport_ImportModule("kvharbor"));
  ASSERT_TRUE(module) << take_error_text();
  Ref engine = Ref::steal(PyObject_CallMethod(module.get(), "TransferEngine", nullptr));
  ASSERT_TRUE(engine) << take_error_text();
  // Poisoned once for the whole table: every call below uses this same engine.
  poison_engine_mutex_ForTesting(engine.get());

  // 26 bytes pass the session id length check, so these calls get as far as the mutex; the
  // one-byte id below is refused before that.
  Ref id = Ref::steal(PyBytes_FromStringAndSize(std::string(26, '\1').data(), 26));
  Ref short_id = Ref::steal(PyBytes_FromStringAndSize("x", 1));
  // One list serves as addresses and lengths alike, which keeps the batch arguments equally long.
  // "K" reads an unsigned long long from the variable arguments, hence the ull suffixes.
  Ref lists = Ref::steal(Py_BuildValue("[K]", 4096ull));
  struct Call {
    const char* method;
    Ref args;
    const char* record;  // nullptr: none
  };
  const Call calls[] = {
      {"initialize", Ref::steal(Py_BuildValue("(ssss)", "h:1", "", "", "dev0")),
       "transfer initialize failed: engine mutex poisoned"},
      {"get_rpc_port", Ref::steal(PyTuple_New(0)), "get_rpc_port failed: engine mutex poisoned"},
      {"get_session_id", Ref::steal(PyTuple_New(0)),
       "get_session_id failed: engine mutex poisoned"},
      {"register_memory", Ref::steal(Py_BuildValue("(KK)", 4096ull, 16ull)),
       "register_memory failed: engine mutex poisoned"},
      {"unregister_memory", Ref::steal(Py_BuildValue("(K)", 4096ull)),
       "unregister_memory failed: engine mutex poisoned"},
      {"batch_register_memory", Ref::steal(Py_BuildValue("(OO)", lists.get(), lists.get())),
       "batch_register_memory failed: engine mutex poisoned"},
      {"transfer_sync_write", Ref::steal(Py_BuildValue("(OKKK)", id.get(), 1ull, 2ull, 3ull)),
       "transfer_sync_write failed: engine mutex poisoned"},
      {"batch_transfer_sync_write",
       Ref::steal(Py_BuildValue("(OOOO)", id.get(), lists.get(), lists.get(), lists.get())),
       "batch_transfer_sync_write failed: engine mutex poisoned"},
      // Checks that need no engine still come first.
      {"transfer_sync_write", Ref::steal(Py_BuildValue("(OKKK)", short_id.get(), 1ull, 2ull, 3ull)),
       "transfer_sync_write failed: invalid session_id length"},
      // Without a NIC the engine is not reached.
      {"initialize", Ref::steal(Py_BuildValue("(ssss)", "h:1", "", "", " ")),
       "transfer initialize failed: NIC not configured"},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.method);
    CapturedStderr captured;
    Ref method = Ref::steal(PyObject_GetAttrString(engine.get(), call.method));
    ASSERT_TRUE(method);
    Ref result = Ref::steal(PyObject_Call(method.get(), call.args.get(), nullptr));
    // Standard error is put back before the assertions, so their messages are not swallowed by the
    // file.
    const std::string err = captured.text();
    // A refused call still returns a value and raises nothing. Methods that return bytes give an
    // empty string, the others -1, and the reason appears only in the log.
    ASSERT_TRUE(result) << take_error_text();
    if (PyBytes_Check(result.get())) {
      EXPECT_EQ(PyBytes_GET_SIZE(result.get()), 0);
    } else {
      EXPECT_EQ(PyLong_AsLongLong(result.get()), -1);
    }
    const auto records = kvharbor_test::records_of(err);
    // Exactly one record: a failure must not be logged a second time on its way out.
    ASSERT_EQ(records.size(), 1u) << err;
    EXPECT_EQ(records[0], (kvharbor_test::LogRecord{"ERROR", "kvharbor::transfer", call.record}));
  }
}

}  // namespace
}  // namespace kvharbor::python
