// The Python surface of mutcontextor: module definition and initialisation, the boundary guard,
// the parse_vcf_files entry with its argument binding and pipeline driver, and the result array.
// This is the only unit that includes Python.h and the NumPy headers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
// Built against NumPy 2 headers, the module keeps to the C API of NumPy 1.25 so that it also runs
// with NumPy 1.26.
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/errors.hpp"
#include "core/records.hpp"
#include "core/site_index.hpp"
#include "core/text_layout.hpp"
#include "python/boundary.hpp"
#include "python/py_ref.hpp"

namespace mutcontextor {

namespace {

// ---------------------------------------------------------------------------------------------
// Process-wide state: everything the module keeps beyond one call, in one place.

struct ProcessState {
    // The id of the first interpreter to initialise the module, -1 before that; never reset.
    std::atomic<std::int64_t> owning_interpreter{-1};
    // The module made by the first successful initialisation; a strong reference for the process.
    PyObject* module_cell = nullptr;
    // The internal-error class, made the first time an internal error is reported.
    PyObject* internal_error_class = nullptr;
    // The keyword names, interned once at initialisation so that keywords usually match by identity.
    std::array<PyObject*, 3> interned_parameter_names{};
    // NumPy's array API table is loaded at the first conversion; a failed load keeps nothing, so
    // the next call tries again.
    bool numpy_loaded = false;
};

ProcessState process_state;

// ---------------------------------------------------------------------------------------------
// The internal-error exception and the boundary guard

constexpr const char* internal_error_doc =
    "A failure inside mutcontextor that no stage reports as an OSError: a malformed position on a\n"
    "kept line, a failed write of the progress line, or NumPy not loadable. It derives from\n"
    "BaseException so that handlers for Exception do not swallow it.";

std::string_view base_name(std::string_view path) noexcept {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The short report on standard error: what failed and where in the sources.
void report_internal_error(std::string_view message, const std::source_location& where) noexcept {
    std::string report = "mutcontextor: internal error: ";
    try {
        report.append(message).append(" (").append(base_name(where.file_name())).append(":");
        report.append(std::to_string(where.line())).append(", ").append(where.function_name()).append(")\n");
    } catch (...) {
        report = "mutcontextor: internal error\n";
    }
    std::string_view rest = report;
    while (!rest.empty()) {
        const ssize_t written = ::write(2, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

void raise_internal_error(std::string_view message, const std::source_location& where) noexcept {
    report_internal_error(message, where);
    // Whatever Python error was pending is superseded by the internal error.
    PyErr_Clear();
    if (process_state.internal_error_class == nullptr) {
        process_state.internal_error_class = PyErr_NewExceptionWithDoc("mutcontextor.InternalError", internal_error_doc,
                                                         PyExc_BaseException, nullptr);
        if (process_state.internal_error_class == nullptr) return;  // its own creation error stays set
    }
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;
    PyErr_SetObject(process_state.internal_error_class, text.get());
}

// Runs one unit of work for the interpreter (see guard_boundary); its internal errors are the
// module's InternalError.
template <typename Work>
PyObject* boundary_guard(Work&& work) noexcept {
    return guard_boundary(raise_internal_error, std::forward<Work>(work));
}

// ---------------------------------------------------------------------------------------------
// Type names and the argument-error messages

// The __qualname__ of a type, or the fixed text used when it cannot be read.
PyRef type_qualname(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
    PyRef name = PyRef::steal(PyType_GetQualName(type));
#else
    PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
    if (name && !PyUnicode_Check(name.get())) name = PyRef();
#endif
    if (!name) {
        PyErr_Clear();
        name = PyRef::steal(PyUnicode_FromString("<failed to extract type name>"));
    }
    return name;
}

// Sets the TypeError "'{}' object cannot be converted to '{}'"; returns an empty reference.
PyRef conversion_error(PyObject* value, const char* target) {
    PyRef name = type_qualname(Py_TYPE(value));
    if (name) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), target);
    return PyRef();
}

// Takes the pending exception, normalised, out of the interpreter.
PyRef fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyRef::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return PyRef::steal(value);
#endif
}

void restore_exception(PyRef exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// Replaces a pending exception of exactly TypeError by "argument '{name}': {message}", keeping
// its __cause__; any other pending exception stays as it is.
void prefix_argument_error(const char* name) {
    if (!PyErr_Occurred()) return;
    PyRef original = fetch_exception();
    if (!original) return;
    if (Py_TYPE(original.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        restore_exception(std::move(original));
        return;
    }
    PyRef text = PyRef::steal(PyObject_Str(original.get()));
    if (!text) return;
    PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return;
    PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!replacement) return;
    // GetCause gives a new reference and SetCause steals one.
    if (PyObject* cause = PyException_GetCause(original.get())) PyException_SetCause(replacement.get(), cause);
    PyErr_SetObject(PyExc_TypeError, replacement.get());
}

// ---------------------------------------------------------------------------------------------
// Argument binding

constexpr std::array<const char*, 3> parameter_names{"vcf_files", "ref_genome_path", "context"};

int keyword_slot(PyObject* keyword) {
    for (std::size_t i = 0; i < process_state.interned_parameter_names.size(); ++i)
        if (keyword == process_state.interned_parameter_names[i]) return static_cast<int>(i);
    for (std::size_t i = 0; i < process_state.interned_parameter_names.size(); ++i)
        if (PyUnicode_Check(keyword) && PyUnicode_Compare(keyword, process_state.interned_parameter_names[i]) == 0)
            return static_cast<int>(i);
    return -1;
}

void raise_missing_arguments(const std::array<PyObject*, 3>& slots) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i] == nullptr) missing.push_back(std::string("'") + parameter_names[i] + "'");
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        names += missing[i];
    }
    PyErr_Format(PyExc_TypeError, "parse_vcf_files() missing %zu required positional %s: %s", missing.size(),
                 missing.size() == 1 ? "argument" : "arguments", names.c_str());
}

// Fills the three slots from the fast-call arguments; false with a TypeError set on failure.
bool bind_arguments(PyObject* const* args, Py_ssize_t positional_count, PyObject* keyword_names,
                    std::array<PyObject*, 3>& slots) {
    if (positional_count > 3) {
        PyErr_Format(PyExc_TypeError, "parse_vcf_files() takes 3 positional arguments but %zd were given",
                     positional_count);
        return false;
    }
    for (Py_ssize_t i = 0; i < positional_count; ++i) slots[static_cast<std::size_t>(i)] = args[i];
    const Py_ssize_t keyword_count = keyword_names != nullptr ? PyTuple_GET_SIZE(keyword_names) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(keyword_names, k);
        const int slot = keyword_slot(keyword);
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "parse_vcf_files() got an unexpected keyword argument '%U'", keyword);
            return false;
        }
        if (slots[static_cast<std::size_t>(slot)] != nullptr) {
            PyErr_Format(PyExc_TypeError, "parse_vcf_files() got multiple values for argument '%s'",
                         parameter_names[static_cast<std::size_t>(slot)]);
            return false;
        }
        slots[static_cast<std::size_t>(slot)] = args[positional_count + k];
    }
    if (slots[0] == nullptr || slots[1] == nullptr || slots[2] == nullptr) {
        raise_missing_arguments(slots);
        return false;
    }
    return true;
}

struct CallArguments {
    PyObject* vcf_files;               // borrowed list
    std::string_view ref_genome_path;  // UTF-8 held by the str object
    std::uint64_t context;
};

std::optional<CallArguments> convert_arguments(const std::array<PyObject*, 3>& slots) {
    PyObject* vcf_files = slots[0];
    if (!PyList_Check(vcf_files)) {
        conversion_error(vcf_files, "PyList");
        prefix_argument_error("vcf_files");
        return std::nullopt;
    }
    PyObject* path = slots[1];
    if (!PyUnicode_Check(path)) {
        conversion_error(path, "PyString");
        prefix_argument_error("ref_genome_path");
        return std::nullopt;
    }
    Py_ssize_t path_size = 0;
    const char* path_text = PyUnicode_AsUTF8AndSize(path, &path_size);
    if (path_text == nullptr) {
        prefix_argument_error("ref_genome_path");
        return std::nullopt;
    }
    PyRef index = PyRef::steal(PyNumber_Index(slots[2]));
    if (!index) {
        prefix_argument_error("context");
        return std::nullopt;
    }
    const unsigned long long context = PyLong_AsUnsignedLongLong(index.get());
    if (context == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        prefix_argument_error("context");
        return std::nullopt;
    }
    return CallArguments{vcf_files, std::string_view(path_text, static_cast<std::size_t>(path_size)), context};
}

// ---------------------------------------------------------------------------------------------
// The pipeline stages that meet Python

void raise_stage_failure(StageFailure failure) {
    // Exactly OSError(message): one argument, so errno, strerror and filename stay None.
    PyErr_SetString(PyExc_OSError, stage_failure_message(failure));
}

// Reads the files of `vcf_files` in list order, each item converted only when its turn comes.
// False with a Python exception set on failure.
bool read_vcf_files(PyObject* vcf_files, RecordList& list) {
    std::string path;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(vcf_files); ++i) {
        PyObject* item = PyList_GET_ITEM(vcf_files, i);
        if (!PyUnicode_Check(item)) {
            conversion_error(item, "PyString");
            return false;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item, &size);
        if (text == nullptr) return false;
        path.assign(text, static_cast<std::size_t>(size));
        if (const auto failure = read_vcf_file(path, list)) {
            raise_stage_failure(*failure);
            return false;
        }
    }
    return true;
}

// "Type: message" of the pending Python exception, which is cleared.
std::string describe_pending_error() {
    PyRef exception = fetch_exception();
    PyErr_Clear();
    if (!exception) return "unknown error";
    PyRef name = type_qualname(Py_TYPE(exception.get()));
    PyRef text = PyRef::steal(PyObject_Str(exception.get()));
    const char* name_utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    const char* text_utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    PyErr_Clear();
    return std::string(name_utf8 != nullptr ? name_utf8 : "<failed to extract type name>") + ": " +
           (text_utf8 != nullptr ? text_utf8 : "<failed to describe the error>");
}

void load_numpy() {
    if (process_state.numpy_loaded) return;
    if (_import_array() < 0) throw InternalError("Failed to access NumPy array API capsule: " + describe_pending_error());
    process_state.numpy_loaded = true;
}

// Turns the annotated record list into the (n, 2) object array of (key, label) rows, or (0, 0).
// Each distinct text becomes one str, shared by every cell that holds it.
PyRef build_result_array(RecordList& list) {
    const std::size_t rows = list.records.size();
    const std::size_t columns = rows > 0 ? 2 : 0;
    load_numpy();

    std::vector<PyRef> strings(list.texts.size());
    auto string_of = [&](TextId id) -> PyObject* {
        PyRef& cached = strings[id];
        if (!cached) {
            const std::string_view text = list.texts[id];
            cached = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
            if (!cached) throw InternalError("cannot make a str of an output text: " + describe_pending_error());
        }
        return cached.get();
    };

    npy_intp flat_length = static_cast<npy_intp>(rows * columns);
    PyArray_Descr* descriptor = PyArray_DescrFromType(NPY_OBJECT);  // the new array steals it
    if (descriptor == nullptr) return PyRef();
    // NumPy allocates and zeroes the buffer (writeable, C order); the flat array owns it.
    PyRef flat = PyRef::steal(
        PyArray_NewFromDescr(&PyArray_Type, descriptor, 1, &flat_length, nullptr, nullptr, 0, nullptr));
    if (!flat) return PyRef();
    auto** cells = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(flat.get())));
    for (std::size_t row = 0; row < rows; ++row) {
        const MutationRecord& record = list.records[row];
        for (std::size_t column = 0; column < 2; ++column) {
            PyObject* value = string_of(column == 0 ? record.key : record.text);
            Py_INCREF(value);
            PyObject*& cell = cells[row * 2 + column];
            Py_XDECREF(std::exchange(cell, value));
        }
    }
    // The rows are in the array now; the records go before the reshape.
    list.records = {};

    npy_intp shape_values[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    PyArray_Dims shape{shape_values, 2};
    PyRef result = PyRef::steal(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &shape, NPY_ANYORDER));
    if (!result) throw InternalError("cannot reshape the result array: " + describe_pending_error());
    return result;
}

// One call of parse_vcf_files: bind, convert, read, index, annotate, release the index, convert.
PyRef run_parse_vcf_files(PyObject* const* args, Py_ssize_t nargsf, PyObject* keyword_names) {
    std::array<PyObject*, 3> slots{};
    if (!bind_arguments(args, PyVectorcall_NARGS(nargsf), keyword_names, slots)) return PyRef();
    const std::optional<CallArguments> arguments = convert_arguments(slots);
    if (!arguments) return PyRef();

    RecordList list;
    if (!read_vcf_files(arguments->vcf_files, list)) return PyRef();
    {
        const SiteIndex index = build_site_index(list);
        if (const auto failure = annotate_records(list, index, arguments->ref_genome_path, arguments->context)) {
            raise_stage_failure(*failure);
            return PyRef();
        }
    }
    return build_result_array(list);
}

PyObject* parse_vcf_files(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargsf, PyObject* keyword_names) {
    return boundary_guard([&] { return run_parse_vcf_files(args, nargsf, keyword_names); });
}

// ---------------------------------------------------------------------------------------------
// Module definition and initialisation

constexpr const char* parse_vcf_files_doc =
    "parse_vcf_files(vcf_files, ref_genome_path, context)\n"
    "--\n"
    "\n"
    "Parses VCF files and generates a NumPy array containing the parsed data.\n"
    "\n"
    "# Arguments\n"
    "\n"
    "* `py` - A Python interpreter session.\n"
    "* `vcf_files` - A list of paths to VCF files.\n"
    "* `ref_genome_path` - A string indicating the reference genome.\n"
    "* `context` - An integer specifying the context size.\n"
    "\n"
    "# Returns\n"
    "\n"
    "A NumPy array containing the parsed data.\n"
    "\n"
    "# Errors\n"
    "\n"
    "Returns a Python error if there is an issue reading or parsing the VCF files.";

PyMethodDef parse_vcf_files_definition = {
    "parse_vcf_files",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_vcf_files)),
    METH_FASTCALL | METH_KEYWORDS,
    parse_vcf_files_doc,
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "mutcontextor",
    .m_doc = "mutcontextor annotates single-base substitutions from VCF files with their reference sequence context.\n"
             "\n"
             "Exposes the `parse_vcf_files` function to Python.",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// Appends the name to the module's __all__ (made when absent) and sets the attribute.
bool add_attribute(PyObject* module, PyObject* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    if (!PyList_Check(all.get())) {
        conversion_error(all.get(), "PyList");
        return false;
    }
    return PyList_Append(all.get(), name) == 0 && PyObject_SetAttr(module, name, value) == 0;
}

bool run_module_body(PyObject* module) {
    PyRef version_name = PyRef::steal(PyUnicode_InternFromString("__version__"));
    PyRef version = PyRef::steal(PyUnicode_FromString("1.0.5"));
    if (!version_name || !version || !add_attribute(module, version_name.get(), version.get())) return false;

    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    PyRef function = PyRef::steal(PyCFunction_NewEx(&parse_vcf_files_definition, module, module_name.get()));
    if (!function) return false;
    PyRef function_name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!function_name) return false;
    return add_attribute(module, function_name.get(), function.get());
}

bool intern_parameter_names() {
    for (std::size_t i = 0; i < parameter_names.size(); ++i) {
        if (process_state.interned_parameter_names[i] != nullptr) continue;
        process_state.interned_parameter_names[i] = PyUnicode_InternFromString(parameter_names[i]);
        if (process_state.interned_parameter_names[i] == nullptr) return false;
    }
    return true;
}

PyRef initialise_module() {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return PyRef();
    std::int64_t expected = -1;
    if (!process_state.owning_interpreter.compare_exchange_strong(expected, current) && expected != current) {
        PyErr_SetString(PyExc_ImportError,
                        "mutcontextor does not support sub-interpreters: it was initialised by another interpreter");
        return PyRef();
    }
    if (process_state.module_cell != nullptr) return PyRef::borrow(process_state.module_cell);
    if (!intern_parameter_names()) return PyRef();

    PyRef module = PyRef::steal(PyModule_Create2(&module_definition, 1013));
    if (!module) return PyRef();
    if (!run_module_body(module.get())) return PyRef();
    // A nested import may have filled the cell while the body ran; the first module stays.
    if (process_state.module_cell != nullptr) return PyRef::borrow(process_state.module_cell);
    process_state.module_cell = module.get();
    Py_INCREF(process_state.module_cell);
    return module;
}

}  // namespace

}  // namespace mutcontextor

PyMODINIT_FUNC PyInit_mutcontextor(void) {
    return mutcontextor::boundary_guard([] { return mutcontextor::initialise_module(); });
}
