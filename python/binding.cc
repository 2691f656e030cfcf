#include "python/binding.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

namespace kvharbor::python {

PyObject* raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

namespace {

// str(object), or a placeholder when even that fails.
std::string str_of(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(utf8, static_cast<std::size_t>(n));
}

std::string_view type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

}  // namespace

std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), tb_ref = Ref::steal(traceback);
  if (!type_ref) return "no Python error set";
  const char* name = reinterpret_cast<PyTypeObject*>(type_ref.get())->tp_name;
  return value_ref ? fmt::format("{}: {}", name, str_of(value_ref.get())) : std::string(name);
}

PyObject* PendingError::raise() const {
  PyObject* cls = cls_();
  if (cls == nullptr) return nullptr;
  return python::raise(cls, message_);
}

PendingError runtime_error(std::string message) {
  return PendingError([] { return PyExc_RuntimeError; }, std::move(message));
}

PyObject* fatal_error_type() {
  static ObjectCell cell;
  return cell.get_or_make([] {
    return Ref::steal(PyErr_NewExceptionWithDoc(
        "kvharbor_runtime.FatalError",
        "A fatal error inside kvharbor: the operation could not continue.\n\n"
        "Derives from BaseException so that `except Exception` does not hide it.",
        PyExc_BaseException, nullptr));
  });
}

PyObject* raise_fatal(const kvharbor_core::Fatal& fatal) {
  kvharbor_core::report_fatal(fatal);
  PyObject* type = fatal_error_type();
  if (type == nullptr) return nullptr;
  return raise(type, fatal.message);
}

std::optional<BorrowFlag::Guard> BorrowFlag::try_shared() {
  std::intptr_t current = state_.load(std::memory_order_relaxed);
  while (current >= 0) {
    if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) {
      return Guard(this);
    }
  }
  raise(PyExc_RuntimeError, "Already mutably borrowed");
  return std::nullopt;
}

std::optional<BorrowFlag::Guard> BorrowFlag::try_exclusive() {
  std::intptr_t expected = 0;
  if (state_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    return Guard(this);
  }
  raise(PyExc_RuntimeError, "Already borrowed");
  return std::nullopt;
}

void BorrowFlag::release() {
  // Only a holder releases. An exclusive holder is alone, so -1 is its own
  // mark; a shared holder leaves one borrow fewer while others come and go.
  if (state_.load(std::memory_order_relaxed) == -1) {
    state_.store(0, std::memory_order_release);
  } else {
    state_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

namespace {

// What this module knows of the interpreter lock, for threads coming back
// from a call: one word, so that a returning thread reads one consistent
// snapshot. A hint and nothing more: nothing is published through it (the
// lock itself orders what threads share), so relaxed accesses suffice;
// its compare-exchanges only decide which waiting thread goes.
//
//   kIdle      nothing known: no thread of this module has the lock, or
//              one lost it unseen
//   kReleased  an AllowThreads released the lock and no returning thread
//              has claimed that release yet: the lock is most likely free
//   kClaimed   a returning thread claimed a release at the stamped time
//              and is taking the lock, which takes well under kClaimNs
//   kHeld      a thread of this module took the lock back at the stamped
//              time
//
// kBackToBack, on a claim or a hold, marks a thread that calls back to
// back: its holds, from taking the lock back to releasing it for its next
// call, are short (see AllowThreads()), so it will most likely release
// the lock again within a microsecond or two. The stamp is steady-clock
// nanoseconds, in the bits above the flag.
enum Phase : std::uint64_t { kIdle = 0, kReleased = 1, kClaimed = 2, kHeld = 3 };
constexpr std::uint64_t kPhaseMask = 3;
constexpr std::uint64_t kBackToBack = 4;
constexpr int kStampShift = 3;

std::atomic<std::uint64_t> g_lock_state{kIdle};

// When this thread last took the lock back through an AllowThreads, and
// whether its hold before that was short (both only read by this thread).
thread_local std::uint64_t t_taken_at = 0;
thread_local bool t_back_to_back = false;

// A hold shorter than this is a back-to-back caller's: the interpreter
// returns, runs a loop's few bytecodes and converts the next call's
// arguments, about a microsecond. A thread that slept (time.sleep releases
// the lock unseen) or ran Python code for a while held it longer.
constexpr std::uint64_t kShortHoldNs = 10'000;
// A back-to-back caller's hold stretched by a moment of other work on the
// machine, or by a switch CPython forced, leaves it a back-to-back caller;
// a paced caller's hold (a sleep of 200 us and more) is longer than this.
constexpr std::uint64_t kStretchedHoldNs = 100'000;
// A claimer is between a release and the lock for about as long as
// CPython needs to hand it over.
constexpr std::uint64_t kClaimNs = 4'000;
// How long a returning thread waits for a back-to-back holder: its hold
// may stretch while the machine runs other work or CPython switches, and
// a thread that gave up would wait in CPython, behind every back-to-back
// caller, until CPython's switch interval (5 ms) runs out.
constexpr std::uint64_t kBackToBackWaitNs = 200'000;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t stamp_of(std::uint64_t word) { return word >> kStampShift; }

// Spins while that pays off; returns whether this thread claimed a release.
bool claim_a_release() {
  const std::uint64_t start = now_ns();
  for (;;) {
    std::uint64_t state = g_lock_state.load(std::memory_order_relaxed);
    const std::uint64_t now = now_ns();
    std::uint64_t wait_ns = 0;
    switch (state & kPhaseMask) {
      case kReleased:
        if (g_lock_state.compare_exchange_weak(
                state, now << kStampShift | kClaimed | (t_back_to_back ? kBackToBack : 0),
                std::memory_order_relaxed)) {
          return true;
        }
        continue;  // another thread claimed it: look again
      case kClaimed:
        wait_ns = (state & kBackToBack) != 0 ? kBackToBackWaitNs : kClaimNs;
        break;
      case kHeld:
        wait_ns = (state & kBackToBack) != 0 ? kBackToBackWaitNs : 0;
        break;
      default:
        break;  // nobody of ours holds it: it is free or held by others
    }
    // Counted from when the holder took the lock, and never longer than
    // the longest such wait in all.
    if (now - stamp_of(state) >= wait_ns || now - start >= kBackToBackWaitNs) return false;
    __builtin_ia32_pause();
  }
}

}  // namespace

AllowThreads::AllowThreads() {
  if (t_taken_at != 0) {
    const std::uint64_t held = now_ns() - t_taken_at;
    t_back_to_back = held < kShortHoldNs || (t_back_to_back && held < kStretchedHoldNs);
  }
  // While this thread holds the lock, only claims of an earlier release
  // change the state; so whatever it is now becomes this release, unless
  // CPython handed the lock to another thread of ours while releasing it
  // (a switch it forced), whose mark then stands.
  std::uint64_t before = g_lock_state.load(std::memory_order_relaxed);
  saved_ = PyEval_SaveThread();
  g_lock_state.compare_exchange_strong(before, kReleased, std::memory_order_relaxed);
}

AllowThreads::~AllowThreads() noexcept(false) {
  claim_a_release();
  PyEval_RestoreThread(saved_);
  t_taken_at = now_ns();
  g_lock_state.store(t_taken_at << kStampShift | kHeld | (t_back_to_back ? kBackToBack : 0),
                     std::memory_order_relaxed);
}

void set_downcast_error(PyObject* object, std::string_view target) {
  raise(PyExc_TypeError,
        fmt::format("'{}' object cannot be converted to '{}'", type_name(object), target));
}

std::optional<std::string> FromPy<std::string>::convert(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    set_downcast_error(object, "PyString");
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &n);
  if (utf8 == nullptr) return std::nullopt;  // lone surrogates: UnicodeEncodeError
  return std::string(utf8, static_cast<std::size_t>(n));
}

std::optional<bool> FromPy<bool>::convert(PyObject* object) {
  if (!PyBool_Check(object)) {
    set_downcast_error(object, "PyBool");
    return std::nullopt;
  }
  return object == Py_True;
}

namespace {

constexpr std::string_view kNarrowingOverflow = "out of range integral type conversion attempted";

}  // namespace

std::optional<std::int64_t> convert_signed(PyObject* object, std::int64_t min, std::int64_t max) {
  Ref index = Ref::steal(PyNumber_Index(object));  // TypeError for a non-integer
  if (!index) return std::nullopt;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow != 0 || value < min || value > max) {
    raise(PyExc_OverflowError, kNarrowingOverflow);
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> convert_unsigned(PyObject* object, std::uint64_t max) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return std::nullopt;
  // OverflowError "can't convert negative int to unsigned" or "int too big
  // to convert" from CPython itself.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  if (value > max) {
    raise(PyExc_OverflowError, kNarrowingOverflow);
    return std::nullopt;
  }
  return value;
}

Py_ssize_t sequence_length_for_vec(PyObject* object) {
  if (PyUnicode_Check(object)) {
    raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return -1;
  }
  if (!PySequence_Check(object)) {
    set_downcast_error(object, "Sequence");
    return -1;
  }
  return PySequence_Size(object);
}

std::optional<ByteString> FromPy<ByteString>::convert(PyObject* object) {
  if (PyBytes_Check(object)) {
    return ByteString{
        std::string(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)))};
  }
  if (PyByteArray_Check(object)) {
    return ByteString{std::string(PyByteArray_AS_STRING(object),
                                  static_cast<std::size_t>(PyByteArray_GET_SIZE(object)))};
  }
  std::optional<std::vector<std::uint8_t>> items =
      FromPy<std::vector<std::uint8_t>>::convert(object);
  if (!items) return std::nullopt;
  return ByteString{std::string(items->begin(), items->end())};
}

bool check_tuple(PyObject* object, std::size_t n) {
  if (!PyTuple_Check(object)) {
    set_downcast_error(object, "PyTuple");
    return false;
  }
  const auto actual = static_cast<std::size_t>(PyTuple_GET_SIZE(object));
  if (actual != n) {
    raise(PyExc_TypeError,
          fmt::format("expected tuple of length {}, but got tuple of length {}", n, actual));
    return false;
  }
  return true;
}

namespace {

// 'a'; 'a' and 'b'; 'a', 'b' and 'c' -- as CPython lists missing arguments.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

bool check_positional_count(const Signature& sig, Py_ssize_t nargs) {
  const std::size_t given = static_cast<std::size_t>(nargs);
  if (given <= sig.params.size()) return true;
  const std::size_t max = sig.params.size();
  const std::string takes =
      sig.required == max ? fmt::format("{} positional argument{}", max, max == 1 ? "" : "s")
                          : fmt::format("from {} to {} positional arguments", sig.required, max);
  raise(PyExc_TypeError, fmt::format("{}() takes {} but {} {} given", sig.name, takes, given,
                                     given == 1 ? "was" : "were"));
  return false;
}

// Puts one keyword argument into its slot.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value,
                   std::span<PyObject*> slots) {
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    raise(PyExc_TypeError, fmt::format("{}() keywords must be strings", sig.name));
    return false;
  }
  const std::string_view name(utf8, static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (sig.params[i] != name) continue;
    if (slots[i] != nullptr) {
      raise(PyExc_TypeError,
            fmt::format("{}() got multiple values for argument '{}'", sig.name, name));
      return false;
    }
    slots[i] = value;
    return true;
  }
  raise(PyExc_TypeError,
        fmt::format("{}() got an unexpected keyword argument '{}'", sig.name, name));
  return false;
}

bool check_required(const Signature& sig, std::span<PyObject*> slots) {
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(sig.params[i]);
  }
  if (missing.empty()) return true;
  raise(PyExc_TypeError,
        fmt::format("{}() missing {} required positional argument{}: {}", sig.name, missing.size(),
                    missing.size() == 1 ? "" : "s", quoted_list(missing)));
  return false;
}

}  // namespace

bool collect_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, std::span<PyObject*> slots) {
  nargs = PyVectorcall_NARGS(nargs);
  if (!check_positional_count(sig, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
  }
  return check_required(sig, slots);
}

bool collect_tuple(const Signature& sig, PyObject* args, PyObject* kwargs,
                   std::span<PyObject*> slots) {
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (!check_positional_count(sig, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    slots[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  }
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, slots)) return false;
    }
  }
  return check_required(sig, slots);
}

void annotate_argument_error(std::string_view name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref cause = Ref::steal(value);
  Ref type_ref = Ref::steal(type), tb_ref = Ref::steal(traceback);
  if (cause && tb_ref) PyException_SetTraceback(cause.get(), tb_ref.get());
  const std::string message = fmt::format("argument '{}': {}", name, str_of(cause.get()));
  Ref error = Ref::steal(PyObject_CallFunction(PyExc_TypeError, "s#", message.data(),
                                               static_cast<Py_ssize_t>(message.size())));
  if (!error) return;                                  // the failure to build it is the error now
  PyException_SetCause(error.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, error.get());
}

namespace detail {

Ref make_type(PyType_Spec* spec) {
  // Made as "kvharbor.<Name>" so that CPython records the module (and does
  // not warn about a type without one), then given back its bare name: the
  // class's name carries no module prefix. The bare name is a literal
  // that lives as long as the type, which is never released.
  const char* bare_name = spec->name;
  const std::string qualified = fmt::format("kvharbor.{}", bare_name);
  spec->name = qualified.c_str();
  Ref type = Ref::steal(PyType_FromSpec(spec));
  spec->name = bare_name;
  if (type) reinterpret_cast<PyTypeObject*>(type.get())->tp_name = bare_name;
  return type;
}

}  // namespace detail

}  // namespace kvharbor::python
