// The binding layer, driven from C++ inside an embedded interpreter that
// has the module built in: argument parsing and conversion texts, the
// borrow flag, pending errors and the fatal-error exception.
#include "python/binding.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "python/arguments.h"
#include "python/interpreter_lock.h"
#include "python/module.h"

namespace kvharbor::python {
namespace {

// Starts one interpreter before the first test and ends it after the last, so the tests share its
// modules and exception classes.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    // The table of built-in modules is read at initialisation, so the module has to be added
    // before Py_InitializeEx.
    PyImport_AppendInittab("kvharbor", &PyInit_kvharbor);
    // 0 leaves Python's signal handlers uninstalled, so Ctrl-C still ends the test program.
    Py_InitializeEx(0);
    saved_ = PyEval_SaveThread();  // each test takes the lock when it needs it
  }
  void TearDown() override {
    // Finalising needs the interpreter lock and the main thread's state, both of which SetUp gave
    // up.
    PyEval_RestoreThread(saved_);
    Py_FinalizeEx();
  }

 private:
  PyThreadState* saved_ = nullptr;
};

// Runs during static initialisation, before the tests start. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Holds the interpreter lock for a test's body.
class WithGil : public ::testing::Test {
 protected:
  void SetUp() override { gil_ = PyGILState_Ensure(); }
  void TearDown() override {
    // The main thread's Python state outlives a single test, so an error left pending would show
    // up in the next one. Clearing it needs the lock and therefore comes before the release.
    PyErr_Clear();
    PyGILState_Release(gil_);
  }

  // Evaluates a Python expression.
  Ref eval(const char* expression) {
    // Fresh globals for each call keep names from carrying over between expressions. The builtins
    // are added so that calls such as bytearray(...) resolve.
    Ref globals = Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    Ref value = Ref::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
    // A fatal assertion cannot be used in a function that returns a value, so a failed expression
    // is recorded here and the caller receives a null Ref to check.
    EXPECT_TRUE(value) << expression;
    if (!value) PyErr_Print();
    return value;
  }

  // The pending error as "TypeName: message", cleared.
  static std::string error_text() {
    EXPECT_NE(PyErr_Occurred(), nullptr);
    return take_error_text();
  }

 private:
  PyGILState_STATE gil_;
};

using BindingTest = WithGil;

// The outcome of converting `object` to T, as text: "ok <value>" or the
// error it raised.
template <typename T>
std::string convert_text(PyObject* object) {
  // An empty optional means that a Python error is pending. Taking its text also clears it, so the
  // next conversion starts without one.
  std::optional<T> value = FromPy<T>::convert(object);
  if (!value) return take_error_text();
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok " + *value;
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("ok {}", *value);
  } else {
    // Only the length of a vector is reported: [1, 2, 255, 0] becomes "ok 4 items", and the
    // element values are not compared.
    return fmt::format("ok {} items", value->size());
  }
}

TEST_F(BindingTest, ConvertsValuesOrReportsTheConversionError) {
  struct Case {
    const char* value;
    // A pointer to one instantiation of convert_text hides the target type, which lets a single
    // table mix strings, integers and vectors.
    std::string (*convert)(PyObject*);
    std::string expected;
  };
  // The integer rows sit on the limits: 2**64-1 is the largest uint64 and 2**64 is one too many,
  // while 2**31 is one above the largest int32 and -2**31 is exactly the smallest. The sequence
  // rows show that str is refused although Python can iterate over it, and that a bad element
  // fails the whole vector with the element's own error.
  const Case cases[] = {
      {"'abc'", &convert_text<std::string>, "ok abc"},
      {"1", &convert_text<std::string>,
       "TypeError: 'int' object cannot be converted to 'PyString'"},
      {"b'abc'", &convert_text<std::string>,
       "TypeError: 'bytes' object cannot be converted to 'PyString'"},
      {"2**64-1", &convert_text<std::uint64_t>, "ok 18446744073709551615"},
      {"2**64", &convert_text<std::uint64_t>, "OverflowError: int too big to convert"},
      {"-1", &convert_text<std::uint64_t>, "OverflowError: can't convert negative int to unsigned"},
      {"2**32", &convert_text<std::uint32_t>,
       "OverflowError: out of range integral type conversion attempted"},
      {"2**31", &convert_text<std::int32_t>,
       "OverflowError: out of range integral type conversion attempted"},
      {"-2**31", &convert_text<std::int32_t>, "ok -2147483648"},
      {"2**100", &convert_text<std::int32_t>,
       "OverflowError: out of range integral type conversion attempted"},
      {"'3'", &convert_text<std::int32_t>,
       "TypeError: 'str' object cannot be interpreted as an integer"},
      {"1.5", &convert_text<std::uint64_t>,
       "TypeError: 'float' object cannot be interpreted as an integer"},
      {"True", &convert_text<std::int32_t>, "ok 1"},
      {"'ab'", &convert_text<std::vector<std::uint8_t>>, "TypeError: Can't extract `str` to `Vec`"},
      {"b'ab'", &convert_text<std::vector<std::uint8_t>>, "ok 2 items"},
      {"bytearray(b'abc')", &convert_text<std::vector<std::uint8_t>>, "ok 3 items"},
      {"[1, 2, 255, 0]", &convert_text<std::vector<std::uint8_t>>, "ok 4 items"},
      {"[256]", &convert_text<std::vector<std::uint8_t>>,
       "OverflowError: out of range integral type conversion attempted"},
      {"5", &convert_text<std::vector<std::int32_t>>,
       "TypeError: 'int' object cannot be converted to 'Sequence'"},
      {"{1: 2}", &convert_text<std::vector<std::int32_t>>,
       "TypeError: 'dict' object cannot be converted to 'Sequence'"},
      {"(1, 2)", &convert_text<std::vector<std::int32_t>>, "ok 2 items"},
      {"['a', 1]", &convert_text<std::vector<std::string>>,
       "TypeError: 'int' object cannot be converted to 'PyString'"},
      {"'abc'", &convert_text<std::vector<std::string>>, "TypeError: Can't extract `str` to `Vec`"},
  };
  for (const Case& c : cases) {
    Ref value = eval(c.value);
    ASSERT_TRUE(value);
    EXPECT_EQ(c.convert(value.get()), c.expected) << c.value;
  }
}

using Save =
    std::tuple<std::string, std::vector<std::int32_t>, std::vector<std::vector<std::uint8_t>>>;

TEST_F(BindingTest, ConvertsTuplesOfExactlyTheirLength) {
  Ref good = eval("('layer', [1, 2], [b'h1', bytearray(b'h2')])");
  auto save = FromPy<Save>::convert(good.get());
  ASSERT_TRUE(save.has_value());
  EXPECT_EQ(std::get<0>(*save), "layer");
  EXPECT_EQ(std::get<1>(*save), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(std::get<2>(*save)[1], (std::vector<std::uint8_t>{'h', '2'}));

  // A tuple of the wrong length is refused as a whole, even though its two elements would convert.
  Ref short_tuple = eval("('layer', [1])");
  EXPECT_FALSE(FromPy<Save>::convert(short_tuple.get()));
  EXPECT_EQ(error_text(), "TypeError: expected tuple of length 3, but got tuple of length 2");
  // This list has the right length and element types; it fails because it is not a tuple.
  Ref list = eval("['layer', [1], []]");
  EXPECT_FALSE(FromPy<Save>::convert(list.get()));
  EXPECT_EQ(error_text(), "TypeError: 'list' object cannot be converted to 'PyTuple'");
}

// The order must match the type list given to parse_fastcall in call(): string, int32, then a
// vector of byte strings.
constexpr std::string_view kParams[] = {"instance_id", "device_id", "hashes"};
const Signature kSig{"Engine.method", kParams, 3};

// Calls the parser the way CPython's vectorcall would, with `kwnames` the
// names of the last arguments.
std::optional<std::tuple<std::string, std::int32_t, std::vector<std::vector<std::uint8_t>>>> call(
    std::vector<PyObject*> args, std::vector<const char*> kwnames = {}) {
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kwnames.size())));
  for (std::size_t i = 0; i < kwnames.size(); ++i) {
    // PyTuple_SET_ITEM takes over the new reference, so the tuple alone owns the name strings.
    PyTuple_SET_ITEM(names.get(), i, PyUnicode_FromString(kwnames[i]));
  }
  // Vectorcall puts keyword values after the positional ones in the same array and counts only the
  // positional ones. With four args and one name, the count is 3 and args[3] belongs to that name.
  // Without keywords the names pointer is null.
  return parse_fastcall<std::string, std::int32_t, std::vector<std::vector<std::uint8_t>>>(
      kSig, args.data(), static_cast<Py_ssize_t>(args.size() - kwnames.size()),
      kwnames.empty() ? nullptr : names.get());
}

TEST_F(BindingTest, ParsesPositionalAndKeywordArguments) {
  Ref id = eval("'i0'"), dev = eval("3"), hashes = eval("[b'x']"), text = eval("'3'");
  auto parsed = call({id.get(), dev.get(), hashes.get()});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<1>(*parsed), 3);
  // One positional value, then two keyword values in the reverse of the declared order. Reading 3
  // back as device_id shows that values are matched by name and not by position.
  parsed = call({id.get(), hashes.get(), dev.get()}, {"hashes", "device_id"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<1>(*parsed), 3);

  struct Case {
    std::vector<PyObject*> args;
    std::vector<const char*> kwnames;
    std::string error;
  };
  // In the rows with four values and one name, three positional values already fill all
  // parameters, so "device_id" is a duplicate and "nope" is unknown. The last row has three bad
  // values and expects the error of the first parameter.
  const Case cases[] = {
      {{id.get()},
       {},
       "TypeError: Engine.method() missing 2 required positional arguments: 'device_id' and "
       "'hashes'"},
      {{},
       {},
       "TypeError: Engine.method() missing 3 required positional arguments: 'instance_id', "
       "'device_id' and 'hashes'"},
      {{id.get(), dev.get()},
       {},
       "TypeError: Engine.method() missing 1 required positional argument: 'hashes'"},
      {{id.get(), dev.get(), hashes.get(), dev.get()},
       {},
       "TypeError: Engine.method() takes 3 positional arguments but 4 were given"},
      {{id.get(), dev.get(), hashes.get(), dev.get()},
       {"device_id"},
       "TypeError: Engine.method() got multiple values for argument 'device_id'"},
      {{id.get(), dev.get(), hashes.get(), dev.get()},
       {"nope"},
       "TypeError: Engine.method() got an unexpected keyword argument 'nope'"},
      // Conversion errors name the argument; OverflowError passes unchanged.
      {{id.get(), text.get(), hashes.get()},
       {},
       "TypeError: argument 'device_id': 'str' object cannot be interpreted as an integer"},
      {{id.get(), dev.get(), id.get()},
       {},
       "TypeError: argument 'hashes': Can't extract `str` to `Vec`"},
      {{dev.get(), text.get(), id.get()},
       {},  // the first failing argument wins
       "TypeError: argument 'instance_id': 'int' object cannot be converted to 'PyString'"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(call(c.args, c.kwnames).has_value());
    // Reading the text also clears the error, so each case is judged on the error it raised
    // itself.
    EXPECT_EQ(error_text(), c.error);
  }
  // 2**31 is one above the int32 maximum of 2147483647. The text carries no "argument
  // 'device_id':" prefix, unlike the TypeErrors above.
  Ref big = eval("2**31");
  EXPECT_FALSE(call({id.get(), big.get(), hashes.get()}).has_value());
  EXPECT_EQ(error_text(), "OverflowError: out of range integral type conversion attempted");
}

TEST_F(BindingTest, AnnotatedErrorsKeepTheOriginalAsCause) {
  Ref id = eval("'i0'"), text = eval("'3'"), hashes = eval("[]");
  EXPECT_FALSE(call({id.get(), text.get(), hashes.get()}).has_value());
  PyObject *type, *value, *tb;
  // Fetching clears the pending error and hands over its three references, which the Refs below
  // then own.
  PyErr_Fetch(&type, &value, &tb);
  // The fetched value may be a bare message rather than an exception object. Normalising makes it
  // an instance, which PyException_GetCause needs. It may also replace the pointers, so they are
  // wrapped only afterwards.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  Ref cause = Ref::steal(PyException_GetCause(v.get()));
  ASSERT_TRUE(cause);
  EXPECT_TRUE(PyErr_GivenExceptionMatches(cause.get(), PyExc_TypeError));
}

TEST_F(BindingTest, BorrowFlagAllowsManySharedOrOneExclusive) {
  BorrowFlag flag;
  {
    // Each guard holds its borrow until the end of the block, so both shared borrows are active
    // when the exclusive one is tried.
    auto shared1 = flag.try_shared();
    auto shared2 = flag.try_shared();
    ASSERT_TRUE(shared1 && shared2);
    EXPECT_FALSE(flag.try_exclusive().has_value());
    EXPECT_EQ(error_text(), "RuntimeError: Already borrowed");
  }
  {
    auto exclusive = flag.try_exclusive();
    ASSERT_TRUE(exclusive.has_value());
    EXPECT_FALSE(flag.try_shared().has_value());
    // The text depends on what was asked for. A shared request that meets an exclusive borrow says
    // "mutably borrowed"; a refused exclusive request says "Already borrowed" whether the holder
    // is shared or exclusive.
    EXPECT_EQ(error_text(), "RuntimeError: Already mutably borrowed");
    EXPECT_FALSE(flag.try_exclusive().has_value());
    EXPECT_EQ(error_text(), "RuntimeError: Already borrowed");
  }
  // Both blocks have returned their borrows, and the refused attempts must have left no trace, or
  // this would fail.
  EXPECT_TRUE(flag.try_exclusive().has_value());
}

TEST_F(BindingTest, SharedBorrowsFromManyThreadsWithoutTheInterpreterLock) {
  BorrowFlag flag;
  std::atomic<int> exclusive_seen{0};
  {
    // The fixture took the interpreter lock in SetUp. Without giving it up here, the threads would
    // wait for it in PyGILState_Ensure while this thread waits for them in join, and the test
    // would hang.
    AllowThreads unlocked;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          // The flag itself needs no interpreter lock; only raising does, and
          // shared borrows never fail here.
          PyGILState_STATE gil = PyGILState_Ensure();
          // The guard outlives the release of the lock on the next line, so borrows of different
          // threads can overlap. Eight threads with 2000 rounds each make 16000 borrows.
          auto guard = flag.try_shared();
          PyGILState_Release(gil);
          if (!guard) exclusive_seen++;
          // Moving the guard into the block below ends the borrow there, while the lock is held,
          // and not at the end of the iteration.
          gil = PyGILState_Ensure();
          { auto released = std::move(guard); }
          PyGILState_Release(gil);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(exclusive_seen.load(), 0);
  EXPECT_TRUE(flag.try_exclusive().has_value());  // every shared borrow was returned
}

TEST_F(BindingTest, PendingErrorsRaiseTheirClassWithOneArgument) {
  // raise() sets the pending error and returns null, the value a C function hands back to Python
  // to signal an exception.
  EXPECT_EQ(new_service_error("x").raise(), nullptr);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  EXPECT_EQ(t.get(), kv_harbor_service_error());
  // The service error must also be an instance of the common base class, so a caller can catch
  // that instead.
  EXPECT_TRUE(PyObject_IsInstance(v.get(), kv_harbor_error()));
  Ref args = Ref::steal(PyObject_GetAttrString(v.get(), "args"));
  ASSERT_TRUE(args && PyTuple_Check(args.get()));
  ASSERT_EQ(PyTuple_GET_SIZE(args.get()), 1);
  EXPECT_STREQ(PyUnicode_AsUTF8(PyTuple_GET_ITEM(args.get(), 0)), "x");

  EXPECT_EQ(new_business_error("y").raise(), nullptr);
  EXPECT_EQ(error_text(), "KvHarborBusinessError: y");
  EXPECT_EQ(runtime_error("z").raise(), nullptr);
  EXPECT_EQ(error_text(), "RuntimeError: z");
}

TEST_F(BindingTest, FatalErrorsDeriveFromBaseExceptionOnly) {
  // Keep the report off the test output.
  fflush(stderr);
  // Keeps a second descriptor to the real standard error, from which it is put back below.
  const int saved = dup(STDERR_FILENO);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  dup2(pipe_fds[1], STDERR_FILENO);
  // Nobody reads the pipe during this call, so the report has to fit into the pipe's buffer.
  EXPECT_EQ(raise_fatal({"Pinned memory pool size must be greater than zero"}), nullptr);
  // Putting standard error back drops one copy of the write end, and the close that follows drops
  // this process's other one. If nothing was written, read() then returns 0 instead of blocking.
  dup2(saved, STDERR_FILENO);
  close(pipe_fds[1]);
  // Zero-filled and read one byte short of its size, so the text always ends in a NUL for the
  // string_view below.
  char report[512] = {};
  const ssize_t n = read(pipe_fds[0], report, sizeof report - 1);
  close(pipe_fds[0]);
  close(saved);
  EXPECT_GT(n, 0);
  EXPECT_NE(std::string_view(report).find("Pinned memory pool size must be greater than zero"),
            std::string_view::npos);

  // These checks leave the error pending, so error_text() can still take it at the end. An "except
  // Exception" clause would not catch this class.
  ASSERT_TRUE(PyErr_ExceptionMatches(fatal_error_type()));
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_BaseException));
  EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));
  EXPECT_EQ(error_text(), "FatalError: Pinned memory pool size must be greater than zero");
}

TEST_F(BindingTest, ModuleInitialisesOnceAndKeepsItsObject) {
  Ref first = Ref::steal(PyImport_ImportModule("kvharbor"));
  ASSERT_TRUE(first);
  // Calling the init function again must return the module object that the import created, not
  // build a second one.
  Ref again = Ref::steal(PyInit_kvharbor());
  EXPECT_EQ(first.get(), again.get());
}

}  // namespace
}  // namespace kvharbor::python
