// What both Python faces (the module and the engine) share at the interpreter's boundary: the
// guard every entry point runs its work in, so that nothing thrown reaches the interpreter, and
// the interpreter lock released for a scope. Included only by the units that face Python.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <source_location>
#include <string_view>

#include "core/errors.hpp"
#include "python/py_ref.hpp"

namespace mutcontextor {

// Thrown by a Python-facing helper once it has set a Python exception: the boundary returns
// null with that exception.
struct PythonErrorSet {};

// Runs one unit of work for the interpreter. The work returns a new reference, or an empty one
// with a Python exception set; everything it throws ends here: memory exhaustion as MemoryError,
// anything else through `raise_internal(message, where)`, the face's own internal error.
template <typename RaiseInternal, typename Work>
PyObject* guard_boundary(RaiseInternal&& raise_internal, Work&& work) noexcept {
    try {
        PyRef result = work();
        if (!result && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return result.release();
    } catch (const PythonErrorSet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    } catch (const InternalError& error) {
        raise_internal(std::string_view(error.what()), error.where());
    } catch (const std::bad_alloc&) {
        PyErr_Clear();
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_internal(std::string_view(error.what()), std::source_location::current());
    } catch (...) {
        raise_internal(std::string_view("unknown C++ exception"), std::source_location::current());
    }
    return nullptr;
}

// Releases the interpreter lock while it lives. Only code that touches no Python object may run
// in its scope; an exception leaving the scope takes the lock back before anyone handles it.
class GilReleased {
public:
    GilReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~GilReleased() { PyEval_RestoreThread(state_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace mutcontextor
