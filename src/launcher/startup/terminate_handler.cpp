// libstdc++'s default terminate handler prints the uncaught exception's
// demangled type to stderr, which a GUI program does not have, and then
// aborts. Defining it here keeps the abort and leaves out the demangler it
// links in (about 45 KB). The launch sequence catches every exception, so
// this runs only if something throws during exit processing.
#include <cstdlib>
#include <exception>

// The names are libstdc++'s own; that is the point.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
namespace __gnu_cxx {

void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
