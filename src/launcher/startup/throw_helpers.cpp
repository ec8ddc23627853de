// libstdc++'s headers report a broken precondition (a position past the end,
// a length beyond max_size(), a failed allocation) by calling these helpers.
// Its own versions construct std::logic_error and its relatives, whose
// messages are copy-on-write strings, and that one reference links in the
// whole old string implementation and what it uses: about 55 KB, a third of
// the file. Here the message-less ones throw the same std::bad_alloc and so
// on, and the others a small exception with the same text. That is all the
// launch sequence uses: it shows what() in the failure box and sets the
// exit code.
//
// If a newer libstdc++ calls a helper that is missing here, the linker pulls
// its own object back in and fails on the duplicates, so this cannot go
// stale silently.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <typeinfo>

namespace {

class LibraryFailure final : public std::exception {
 public:
  static constexpr std::size_t kCapacity = 512;

  explicit LibraryFailure(const char* message) noexcept {
    const std::size_t length = std::min(std::strlen(message), kCapacity - 1);
    std::memcpy(message_, message, length);
    message_[length] = '\0';
  }
  const char* what() const noexcept override { return message_; }

 private:
  char message_[kCapacity] = {};
};

}  // namespace

// The names and signatures are libstdc++'s own; that is the point.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-dcl58-cpp,cert-dcl50-cpp)

// libstdc++'s own formatter for these messages (%s, %zu, %%), the one its
// helper uses; a small object of its own, unlike printf.
namespace __gnu_cxx {
int __snprintf_lite(char* buffer, std::size_t size, const char* format, std::va_list arguments);
}  // namespace __gnu_cxx

namespace std {

void __throw_bad_alloc() { throw bad_alloc(); }
void __throw_bad_array_new_length() { throw bad_array_new_length(); }
void __throw_bad_cast() { throw bad_cast(); }
void __throw_bad_typeid() { throw bad_typeid(); }
void __throw_bad_exception() { throw bad_exception(); }

void __throw_logic_error(const char* message) { throw LibraryFailure(message); }
void __throw_domain_error(const char* message) { throw LibraryFailure(message); }
void __throw_invalid_argument(const char* message) { throw LibraryFailure(message); }
void __throw_length_error(const char* message) { throw LibraryFailure(message); }
void __throw_out_of_range(const char* message) { throw LibraryFailure(message); }
void __throw_runtime_error(const char* message) { throw LibraryFailure(message); }
void __throw_range_error(const char* message) { throw LibraryFailure(message); }
void __throw_overflow_error(const char* message) { throw LibraryFailure(message); }
void __throw_underflow_error(const char* message) { throw LibraryFailure(message); }

void __throw_out_of_range_fmt(const char* format, ...) {
  char message[LibraryFailure::kCapacity];
  std::va_list arguments;
  va_start(arguments, format);
  __gnu_cxx::__snprintf_lite(message, sizeof(message), format, arguments);
  va_end(arguments);
  throw LibraryFailure(message);
}

}  // namespace std
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-dcl58-cpp,cert-dcl50-cpp)
