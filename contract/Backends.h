// The operations the library takes from the four card-certificate backend
// libraries and from the reader driver. All are bound at load time.
#ifndef QELT_BACKENDS_H
#define QELT_BACKENDS_H

#include <stdint.h>

#include "OutsideOperations.h"
#include "QELTSCardCert.h"  // QELT_CALL

// Declared here with default visibility so that the stand-in libraries can
// define them from the same declarations.
#if defined(_WIN32)
#ifdef QELT_BACKEND_IMPL
#define QELT_BACKEND_API __declspec(dllexport)
#else
#define QELT_BACKEND_API __declspec(dllimport)
#endif
#else
#define QELT_BACKEND_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QELT_DECLARE_OPERATION(library, name, result, parameters, arguments, count, kind, op) \
  QELT_BACKEND_API result QELT_CALL name parameters;

QELT_CARD_OPERATIONS(QELT_DECLARE_OPERATION)

#ifdef __cplusplus
}  // extern "C"

// Each row's argument count is its parameter list's, and on 32-bit Windows
// every argument is one 4-byte word, so 4 * count is the __stdcall
// decoration the import definitions are written with.
template <typename>
struct QeltArgumentCount;
template <typename... A>
struct QeltArgumentCount<void(A...)> {
  static constexpr unsigned value = sizeof...(A);
  static constexpr bool wordSized = ((sizeof(A) == 4) && ... && true);
};
#define QELT_CHECK_ARGUMENT_COUNT(library, name, result, parameters, arguments, count, kind, op) \
  static_assert(QeltArgumentCount<void parameters>::value == count, #name ": argument count");   \
  static_assert(sizeof(void *) != 4 || QeltArgumentCount<void parameters>::wordSized,            \
                #name ": an argument that is not one stack word");
QELT_OUTSIDE_OPERATIONS(QELT_CHECK_ARGUMENT_COUNT)
#undef QELT_CHECK_ARGUMENT_COUNT

// For generated bodies that answer without looking at their arguments.
template <typename... A>
constexpr void QeltIgnoreArguments(const A &...) {}
#endif

#endif
