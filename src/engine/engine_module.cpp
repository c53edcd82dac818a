// The Python surface of the toolkit's engine, mutcontextor_tools._engine: the run with its
// requests and results, the catalogue classes, and a row formatter for annotation tables. The
// work runs on threads of its own while the calling thread waits without the interpreter lock,
// polling for signals, so Ctrl-C stops a run within a fraction of a second.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Both macros have to stand before the NumPy header, which reads them while it is included: the
// first hides the API deprecated by NumPy 1.7, so that array fields are reached through accessors
// such as PyArray_DATA and PyArray_DIMS.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/file_descriptor.hpp"
#include "engine/engine.hpp"
#include "engine/factorisation.hpp"
#include "engine/poisson_fit.hpp"
#include "engine/feature_lines.hpp"
#include "engine/file_looks.hpp"
#include "engine/foci.hpp"
#include "python/boundary.hpp"
#include "python/py_ref.hpp"
#include "engine/dbs.hpp"
#include "engine/indel.hpp"

namespace mutcontextor {

namespace {

// Everything the engine module keeps for the process.
struct EngineState {
    // Null until initialise() makes it. The reference held here is the process's own and is not
    // given up, so run_engine can raise the exception whatever happens to the module's attribute.
    PyObject* file_error = nullptr;  // _engine.FileError, made at initialisation
};
// One object for the process, matching the m_size of -1 in module_definition. It is written in
// initialise() and read when a run's failure is turned into an exception.
EngineState engine_state;

// ------------------------------------------------------------------------------------------------
// Reading the request

// The engine's internal errors: a RuntimeError whose message the toolkit's failures.py reads.
void raise_engine_internal_error(std::string_view message, const std::source_location&) noexcept {
    // An exception may be pending from the call that was under way; it is dropped so that the
    // RuntimeError is the one error the caller sees.
    PyErr_Clear();
    // The view need not end in a zero byte, which %s relies on, so it goes through a std::string;
    // the precision cuts the message at 400 bytes.
    PyErr_Format(PyExc_RuntimeError, "mutcontextor engine: internal error: %.400s", std::string(message).c_str());
}

// Runs one entry point's work (see guard_boundary).
template <typename Work>
PyObject* engine_boundary(Work&& work) noexcept {
    // The work answers in one of three ways: a PyRef with the value, an empty PyRef with a Python
    // error set, or a C++ exception, PythonErrorSet when the Python error is set already. The
    // helpers below use whichever is handy.
    return guard_boundary(raise_engine_internal_error, std::forward<Work>(work));
}

// Sets a ValueError and leaves the entry point.
[[noreturn]] void refuse(const char* message) {
    // Needs the interpreter lock, as it sets a Python error. Code inside a GilReleased block
    // therefore keeps its failure in a local variable and reports it after the block.
    PyErr_SetString(PyExc_ValueError, message);
    // Carries no message of its own: it unwinds the C++ frames, whose PyRefs drop their references
    // on the way, while the ValueError stays set in the interpreter.
    throw PythonErrorSet{};
}

// Copies a str as UTF-8. `what` names the argument in the TypeError for any other type.
std::string text_of(PyObject* object, const char* what) {
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str, not %.80s", what, Py_TYPE(object)->tp_name);
        throw PythonErrorSet{};
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, and the size form keeps a zero character inside the
    // text instead of ending there. A str that has no UTF-8 form, such as one with a lone
    // surrogate, gives null with the error set.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) throw PythonErrorSet{};
    return std::string(data, static_cast<std::size_t>(size));
}

// Reads a Python int as a signed 64-bit value; callers check the range they need themselves, since
// negative numbers pass here.
long long integer_of(PyObject* object, const char* what) {
    const long long value = PyLong_AsLongLong(object);
    // -1 is both a valid value and the mark of a failure, so the pending error decides. The
    // TypeError then replaces whatever was set, also for an int too large for 64 bits.
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Format(PyExc_TypeError, "%s must be an int", what);
        throw PythonErrorSet{};
    }
    return value;
}

// The item of a dict, or null (borrowed).
PyObject* item(PyObject* dict, const char* name) { return PyDict_GetItemString(dict, name); }

// Copies a sequence of str. `what` serves twice: as the whole message when the object cannot be
// iterated, and as the name of the item when one of them is not a str.
std::vector<std::string> texts_of(PyObject* sequence, const char* what) {
    // For a list or tuple this is the object itself, otherwise a new list of its items. The items
    // are borrowed from it, so it has to outlive the loop.
    PyRef fast = PyRef::steal(PySequence_Fast(sequence, what));
    if (!fast) throw PythonErrorSet{};
    std::vector<std::string> texts;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
        texts.push_back(text_of(PySequence_Fast_GET_ITEM(fast.get(), i), what));
    return texts;
}

// Turns a text into the enumerator whose value is the text's place in `names`. The array must
// therefore follow the enum's declaration from 0 on: with {"plain", "gzip", "bgzip"}, "bgzip" is
// found at 2, which is Compression::bgzip. Reordering either one alone would change meanings
// without an error.
template <class Enum, std::size_t N>
Enum choice_of(PyObject* object, const char* what, const std::array<const char*, N>& names) {
    const std::string text = text_of(object, what);
    for (std::size_t i = 0; i < N; ++i)
        if (text == names[i]) return static_cast<Enum>(i);
    PyErr_Format(PyExc_ValueError, "unknown %s '%s'", what, text.c_str());
    throw PythonErrorSet{};
}

// Builds one Source from its dict. A key that is absent leaves the field at its default, and most
// optional keys take None for absent too; an unknown key is not looked at. The checks that span
// several fields come after the fields they read.
engine::Source source_of(PyObject* dict) {
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "each source must be a dict");
        throw PythonErrorSet{};
    }
    engine::Source source;
    PyObject* path = item(dict, "path");
    // No path means standard input, so a caller that misspells the key gets a run that reads
    // standard input, not an error.
    if (path == nullptr || path == Py_None) source.standard_input = true;
    else source.path = text_of(path, "path");
    if (PyObject* format = item(dict, "format"))
        source.format = choice_of<engine::Format>(format, "format", std::array<const char*, 3>{"text", "vcf", "maf"});
    if (PyObject* compression = item(dict, "compression"))
        source.compression =
            choice_of<Compression>(compression, "compression", std::array<const char*, 3>{"plain", "gzip", "bgzip"});
    if (PyObject* descriptor = item(dict, "descriptor"); descriptor != nullptr && descriptor != Py_None) {
        const long long value = integer_of(descriptor, "descriptor");
        // Checked as 64 bits before the cast: a value above INT_MAX would otherwise be cut down to
        // some other descriptor's number.
        if (value < 0 || value > INT_MAX) refuse("a source's descriptor is an open file descriptor");
        source.descriptor = static_cast<int>(value);
    }
    if (PyObject* begin = item(dict, "begin")) {
        const long long value = integer_of(begin, "begin");
        // The sign is checked before the cast to unsigned, which would turn -1 into the largest
        // offset.
        if (value < 0) refuse("a source's begin is 0 or more");
        source.begin = static_cast<std::uint64_t>(value);
    }
    if (PyObject* end = item(dict, "end"); end != nullptr && end != Py_None) {
        const long long value = integer_of(end, "end");
        if (value < 0) refuse("a source's end is 0 or more");
        source.end = static_cast<std::uint64_t>(value);
    }
    // Compared outside both branches, so a begin given alone is held against the default end as
    // well. Equal values pass: begin 10 with end 10 is a range that owns no line.
    if (source.begin > source.end) refuse("a source's begin is after its end");
    if (PyObject* size = item(dict, "size"); size != nullptr && size != Py_None) {
        const long long value = integer_of(size, "size");
        if (value < 0) refuse("a source's size is 0 or more");
        source.size = static_cast<std::uint64_t>(value);
    }
    if (PyObject* prefix = item(dict, "prefix")) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        // The prefix is bytes, not str: it is raw file content, compressed perhaps, and may hold
        // zero bytes, so it is copied with its length.
        if (PyBytes_AsStringAndSize(prefix, &data, &size) < 0) throw PythonErrorSet{};
        source.prefix.assign(data, static_cast<std::size_t>(size));
    }
    if (PyObject* build = item(dict, "build"); build != nullptr && build != Py_None)
        source.build = text_of(build, "build");
    if (PyObject* keys = item(dict, "keys")) source.keys = texts_of(keys, "keys");
    // The place of a column in this list pairs it with the key at the same place in `keys`; the
    // check on VCF sources below compares the two lengths.
    if (PyObject* columns = item(dict, "sample_columns")) {
        PyRef fast = PyRef::steal(PySequence_Fast(columns, "sample_columns"));
        if (!fast) throw PythonErrorSet{};
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
            source.sample_columns.push_back(
                static_cast<int>(integer_of(PySequence_Fast_GET_ITEM(fast.get(), i), "sample_columns")));
    }
    // None leaves `filters` unset, while an empty sequence sets it to an empty list, so the two
    // reach the engine as different requests.
    if (PyObject* filters = item(dict, "filters"); filters != nullptr && filters != Py_None)
        source.filters = texts_of(filters, "filters");
    // Filled before the dict is read, so entries that the caller's list does not reach, or all of
    // them when the key is absent, stay -1.
    source.maf_columns.fill(-1);
    if (PyObject* columns = item(dict, "maf_columns")) {
        PyRef fast = PyRef::steal(PySequence_Fast(columns, "maf_columns"));
        if (!fast) throw PythonErrorSet{};
        // The loop below writes into a fixed array by index, so a longer list has to be refused
        // before it starts.
        if (PySequence_Fast_GET_SIZE(fast.get()) > static_cast<Py_ssize_t>(source.maf_columns.size()))
            refuse("maf_columns has at most 8 entries");
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
            source.maf_columns[static_cast<std::size_t>(i)] =
                static_cast<int>(integer_of(PySequence_Fast_GET_ITEM(fast.get(), i), "maf_columns"));
    }
    if (PyObject* header = item(dict, "header_line"); header != nullptr && header != Py_None)
        source.header_line = text_of(header, "header_line");
    // These rules hold for VCF sources alone; text and MAF sources pass on without them.
    if (source.format == engine::Format::vcf) {
        for (const int column : source.sample_columns)
            if (column < 9) {
                // Columns count from 0: the nine fixed ones, CHROM to FORMAT, are 0 to 8, so the
                // first sample is column 9.
                PyErr_SetString(PyExc_ValueError, "a VCF sample column is column 9 or later");
                throw PythonErrorSet{};
            }
        // Without sample columns the file as a whole counts under a single key. Columns {9, 11}
        // want two keys, an empty list wants one.
        const std::size_t wanted = source.sample_columns.empty() ? 1 : source.sample_columns.size();
        if (source.keys.size() != wanted || !source.build) {
            PyErr_SetString(PyExc_ValueError, "a VCF source needs a build and one key per sample column");
            throw PythonErrorSet{};
        }
    }
    return source;
}

// ------------------------------------------------------------------------------------------------
// Making the result

PyRef new_list_of_texts(const std::vector<std::string>& texts) {
    // The list starts with empty slots and is filled in place. When a text fails half way,
    // dropping the list frees the texts already in it.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) throw PythonErrorSet{};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Texts from input files need not be valid UTF-8: with "replace" a bad byte becomes the
        // replacement character, so one odd name does not cost the caller the whole result.
        PyObject* text = PyUnicode_DecodeUTF8(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()), "replace");
        if (text == nullptr) throw PythonErrorSet{};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list;
}

// Copies a vector into a new NumPy array. The size of Value must be that of the NumPy `type`, and
// the product of `shape` must be the number of values, because the copy goes by the vector's
// length and neither is checked here. Without a shape the array is one-dimensional.
template <class Value>
PyRef new_array(const std::vector<Value>& values, int type, std::vector<npy_intp> shape = {}) {
    if (shape.empty()) shape.push_back(static_cast<npy_intp>(values.size()));
    PyRef array = PyRef::steal(PyArray_SimpleNew(static_cast<int>(shape.size()), shape.data(), type));
    if (!array) throw PythonErrorSet{};
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                    values.size() * sizeof(Value));
    return array;
}

// A one-dimensional array over a column's own storage, which a capsule then owns: the rows of a
// large run are handed over without a copy, and their pages are not touched again.
template <class Column>
PyRef adopted_array(Column&& column, int type) {
    // The column object moves to the heap and the capsule points to that object, not to its data:
    // a capsule refuses a null pointer, which the data of an empty column may be. Until the
    // release below, the unique_ptr frees the column if making the capsule fails.
    auto owned = std::make_unique<Column>(std::move(column));
    npy_intp size = static_cast<npy_intp>(owned->size());
    void* data = owned->data();
    PyRef capsule = PyRef::steal(PyCapsule_New(owned.get(), nullptr, [](PyObject* held) {
        std::unique_ptr<Column>(static_cast<Column*>(PyCapsule_GetPointer(held, nullptr)));
    }));
    // Thrown while `owned` still holds the column, so nothing leaks.
    if (!capsule) throw PythonErrorSet{};
    // Must come after the capsule is known to exist. From here the capsule's destructor frees the
    // column, also when making the array fails.
    owned.release();  // the capsule's now
    PyRef array = PyRef::steal(PyArray_SimpleNewFromData(1, &size, type, data));
    if (!array) throw PythonErrorSet{};
    // NumPy takes over the reference to the capsule, which ties the column's life to the array's:
    // the memory goes when the last array or view that uses it goes.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
        throw PythonErrorSet{};  // the base is taken even then, and freed with the array
    return array;
}

// The dict takes a reference of its own, and the one passed in is dropped when `value` goes out of
// scope, so callers can hand over a temporary.
void set(PyObject* dict, const char* name, PyRef value) {
    if (PyDict_SetItemString(dict, name, value.get()) < 0) throw PythonErrorSet{};
}

// An unsigned 64-bit count as a Python int.
PyRef integer(std::uint64_t value) {
    PyRef number = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    if (!number) throw PythonErrorSet{};
    return number;
}

// Turns a finished run into the dict that run() returns. Which entries it holds depends on the
// mode and on the kinds asked for, so the Python side has to know its own request. `result` is not
// const because the site rows are moved out of it; call this once per result.
PyRef result_dict(const engine::Request& request, engine::Result& result) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) throw PythonErrorSet{};
    const std::size_t sources = request.sources.size();
    std::vector<std::uint64_t> reasons, statistics;
    // The rows are laid end to end, the order of a two-dimensional C array: reason r of source s
    // lands at s * reason_count + r. There must be one row per source for the shape given below to
    // fit.
    for (const auto& row : result.reasons) reasons.insert(reasons.end(), row.begin(), row.end());
    for (const auto& row : result.statistics) statistics.insert(statistics.end(), row.begin(), row.end());
    set(dict.get(), "reasons", new_array(reasons, NPY_UINT64, {static_cast<npy_intp>(sources), engine::reason_count}));
    set(dict.get(), "statistics",
        new_array(statistics, NPY_UINT64, {static_cast<npy_intp>(sources), engine::statistic_count}));
    // first[source][reason] = (line, text) or None
    PyRef first = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(sources)));
    if (!first) throw PythonErrorSet{};
    for (std::size_t s = 0; s < sources; ++s) {
        PyRef row = PyRef::steal(PyList_New(engine::reason_count));
        if (!row) throw PythonErrorSet{};
        for (std::size_t r = 0; r < engine::reason_count; ++r) {
            const engine::FirstMet& met = result.first[s][r];
            PyObject* entry = met.line == 0 ? Py_NewRef(Py_None)
                                            : Py_BuildValue("(Ks#)", static_cast<unsigned long long>(met.line),
                                                            met.text.data(), static_cast<Py_ssize_t>(met.text.size()));
            // s# decodes the text as UTF-8, which fails for a line holding other bytes. The line
            // number is still worth having, so the error is cleared and the entry is made again
            // with an empty text.
            if (entry == nullptr) {
                PyErr_Clear();
                entry = Py_BuildValue("(Ks)", static_cast<unsigned long long>(met.line), "");
                if (entry == nullptr) throw PythonErrorSet{};
            }
            PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(r), entry);
        }
        // The outer list takes over the row's reference, hence release().
        PyList_SET_ITEM(first.get(), static_cast<Py_ssize_t>(s), row.release());
    }
    set(dict.get(), "first", std::move(first));
    set(dict.get(), "keys", new_list_of_texts(result.keys));
    // Used for the chromosomes found and the missing ones alike: each becomes (build, chromosome,
    // file name, records). The texts must be valid UTF-8, as an error here ends the call.
    auto mappings = [](const std::vector<engine::Mapping>& list) {
        PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
        if (!out) throw PythonErrorSet{};
        for (std::size_t i = 0; i < list.size(); ++i) {
            const engine::Mapping& m = list[i];
            PyObject* entry = Py_BuildValue("(s#s#s#K)", m.build.data(), static_cast<Py_ssize_t>(m.build.size()),
                                            m.chromosome.data(), static_cast<Py_ssize_t>(m.chromosome.size()),
                                            m.file_name.data(), static_cast<Py_ssize_t>(m.file_name.size()),
                                            static_cast<unsigned long long>(m.records));
            if (entry == nullptr) throw PythonErrorSet{};
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), entry);
        }
        return out;
    };
    set(dict.get(), "mappings", mappings(result.mappings));
    set(dict.get(), "missing", mappings(result.missing));
    if (request.mode == engine::Mode::catalogue) {
        const auto keys = static_cast<npy_intp>(result.keys.size());
        // With no keys `counts` is empty and cannot tell the number of classes, so it is worked
        // out: 6 substitutions times 16 for every pair of flanking bases. Context 3 gives 6 << 4 =
        // 96 and context 5 gives 6 << 8 = 1536, and the array is then 96 x 0 or 1536 x 0.
        // Otherwise the length is divided by the number of keys, which must be kept from being
        // zero.
        const auto classes = keys == 0 ? static_cast<npy_intp>(std::size_t{6} << (4 * (request.context / 2)))
                                       : static_cast<npy_intp>(result.counts.size() / result.keys.size());
        set(dict.get(), "counts", new_array(result.counts, NPY_INT64, {classes, keys}));
    }
    // Holds for the check mode too, which gets these matrices but not "counts". Rows are classes
    // and columns are keys, as in "counts".
    if (request.mode != engine::Mode::annotate) {
        const auto keys = static_cast<npy_intp>(result.keys.size());
        if (request.doublets)
            set(dict.get(), "dbs_counts",
                new_array(result.dbs_counts, NPY_INT64, {static_cast<npy_intp>(engine::dbs_class_count), keys}));
        if (request.indels)
            set(dict.get(), "id_counts",
                new_array(result.id_counts, NPY_INT64, {static_cast<npy_intp>(engine::indel_class_count), keys}));
    }
    // Asked before the annotate branch, since run_engine sets the annotate mode for "sites" as
    // well; in the other order the full columns would be returned instead.
    if (request.rows_by_site) {
        // The columns are moved into the arrays one by one, which leaves site_rows without them
        // afterwards.
        engine::SiteRows& rows = result.site_rows;
        set(dict.get(), "key_codes", adopted_array(std::move(rows.key_codes), NPY_INT32));
        set(dict.get(), "chromosome_codes", adopted_array(std::move(rows.chromosome_codes), NPY_INT32));
        set(dict.get(), "positions", adopted_array(std::move(rows.positions), NPY_INT64));
        set(dict.get(), "label_codes", adopted_array(std::move(rows.label_codes), NPY_INT32));
        set(dict.get(), "numbers", adopted_array(std::move(rows.numbers), NPY_UINT32));
        set(dict.get(), "chromosomes", new_list_of_texts(result.chromosomes));
        set(dict.get(), "labels", new_list_of_texts(result.labels));
    } else if (request.mode == engine::Mode::annotate) {
        set(dict.get(), "key_codes", new_array(result.key_codes, NPY_INT32));
        set(dict.get(), "chromosome_codes", new_array(result.chromosome_codes, NPY_INT32));
        set(dict.get(), "positions", new_array(result.positions, NPY_INT64));
        set(dict.get(), "sources", new_array(result.source_codes, NPY_INT32));
        set(dict.get(), "lines", new_array(result.lines, NPY_INT64));
        set(dict.get(), "reference_codes", new_array(result.reference_codes, NPY_INT32));
        set(dict.get(), "alternate_codes", new_array(result.alternate_codes, NPY_INT32));
        set(dict.get(), "label_codes", new_array(result.label_codes, NPY_INT32));
        // Added when a kind besides single-base substitutions was asked for; without one the key
        // is absent from the dict.
        if (request.doublets || request.indels) set(dict.get(), "kind_codes", new_array(result.kind_codes, NPY_INT32));
        set(dict.get(), "chromosomes", new_list_of_texts(result.chromosomes));
        set(dict.get(), "references", new_list_of_texts(result.references));
        set(dict.get(), "alternates", new_list_of_texts(result.alternates));
        set(dict.get(), "labels", new_list_of_texts(result.labels));
    }
    return dict;
}

// ------------------------------------------------------------------------------------------------
// run()

// Blocks the signals sent to the process (Ctrl-C, a terminal's or another program's) in the
// calling thread while it lives; threads started meanwhile inherit the mask and keep it. The
// signals of a fault in the thread itself stay open, for the interpreter's fault handler.
class SignalsBlocked {
public:
    // Takes the full set of signals and removes the fault signals from it, then saves the mask
    // that was in force, so nested or earlier blocking is restored as it was.
    SignalsBlocked() {
        sigset_t sent;
        sigfillset(&sent);
        // These are raised by what the thread itself does. If such a signal is blocked when the
        // fault occurs, the process ends without its handler being run.
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&sent, fault);
        pthread_sigmask(SIG_BLOCK, &sent, &previous_);
    }
    // The mask belongs to a thread, so the object has to be destroyed on the thread that made it,
    // as a local variable is.
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    // A copy would put the old mask back a second time, perhaps after it had been changed again.
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    // Written by pthread_sigmask in the constructor; it is the calling thread's mask, not the
    // process's.
    sigset_t previous_;
};

// A copy of the bytes of `object` (a bytes object) as `count` values of T; false with an error set.
template <class T>
bool values_of(PyObject* object, std::vector<T>& values, Py_ssize_t count) {
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return false;
    // A count of -1 takes whatever length comes. Otherwise the byte length has to match exactly: 5
    // uint64 values are 40 bytes.
    if (count >= 0 && size != count * static_cast<Py_ssize_t>(sizeof(T))) {
        PyErr_SetString(PyExc_ValueError, "strand segments: the three arrays differ in length");
        return false;
    }
    values.resize(static_cast<std::size_t>(size) / sizeof(T));
    // Copied byte by byte rather than read through a cast pointer, because a bytes object does not
    // promise the alignment that uint64 needs.
    if (size > 0) std::memcpy(values.data(), data, values.size() * sizeof(T));
    return true;
}

// `strand` is (rows, {chromosome: (starts, ends, codes)}), the arrays as the bytes of uint64,
// uint64 and uint8 values: 0-based half-open segments.
bool strand_request(PyObject* strand, engine::StrandRequest& request) {
    // Returns false with a Python error set, possibly after some chromosomes have been stored;
    // callers then give the request up. The "b" format itself refuses numbers outside 0 to 255.
    unsigned char rows;
    PyObject* chromosomes;
    if (!PyArg_ParseTuple(strand, "bO!:strand", &rows, &PyDict_Type, &chromosomes)) return false;
    if (rows != 2 && rows != 4) {
        PyErr_SetString(PyExc_ValueError, "strand rows are 2 or 4");
        return false;
    }
    // For a pending strand the run's threads read `enabled` while this runs on the calling thread.
    // Writing it again, even with the same value, would be a data race, so it is written only when
    // still false.
    if (!request.enabled) request.enabled = true;  // a pending strand's is set already, and read meanwhile
    request.rows = rows;
    PyObject *name, *arrays;
    Py_ssize_t position = 0;
    // Name and arrays are borrowed from the dict, which must not change during the loop; the
    // segments are copied out, so nothing points into it afterwards.
    while (PyDict_Next(chromosomes, &position, &name, &arrays)) {
        const char* text = PyUnicode_AsUTF8(name);
        PyObject *starts, *ends, *codes;
        if (text == nullptr || !PyArg_ParseTuple(arrays, "SSS:strand segments", &starts, &ends, &codes)) return false;
        engine::StrandSegments& segments = request.chromosomes[text];
        // The codes come first because they are one byte each: their byte length is the number of
        // segments, against which the starts and ends are then measured. 3 codes call for 24 bytes
        // of each.
        if (!values_of(codes, segments.codes, -1)) return false;
        const auto count = static_cast<Py_ssize_t>(segments.codes.size());
        if (!values_of(starts, segments.starts, count) || !values_of(ends, segments.ends, count)) return false;
    }
    return true;
}

// The run's thread, joined on every way out of run(): cancelled first when it is still running,
// and waited for with the interpreter lock released.
class RunThread {
public:
    // Keeps a reference to the progress, which must outlive this object; it is the channel by
    // which the destructor stops the run.
    explicit RunThread(engine::Progress& progress) noexcept : progress_(progress) {}
    // A thread still joinable here means that run_engine is being left early, by an exception say.
    // Without the flag the join would last until the run had finished its work; without the join,
    // std::thread's destructor would end the process.
    ~RunThread() {
        if (thread_.joinable()) progress_.cancelled.store(true);
        join();
    }
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;

    template <class Work>
    void start(Work&& work) {
        // Called once per object: assigning over a thread that is still joinable ends the process.
        thread_ = std::thread(std::forward<Work>(work));
    }
    void join() {
        // Makes a second call do nothing, so the destructor can run after an explicit join.
        if (!thread_.joinable()) return;
        // Needs the interpreter lock on entry, and takes it back before returning, even if the
        // join throws. Other Python threads go on while this one waits.
        const GilReleased released;
        thread_.join();
    }

private:
    engine::Progress& progress_;
    std::thread thread_;
};

// The body of run(): parses and checks the arguments into a Request, starts the engine on a
// thread, polls until it ends, and turns its outcome into a dict or an exception. An empty PyRef
// means that a Python error is set. Everything is checked before the thread starts, except a
// strand still to come.
PyRef run_engine(PyObject* arguments, PyObject* keywords) {
    static const char* names[] = {"sources", "reference", "builds", "context", "mode", "threads",
                                  "build_aliases", "manifest", "progress", "strand", "kinds", "pair_substitutions",
                                  "keep_duplicates", nullptr};
    PyObject *sources, *builds, *aliases = nullptr, *manifest = nullptr, *progress_callback = Py_None;
    PyObject* strand = Py_None;
    PyObject* kinds = nullptr;
    int pair_substitutions = 1;
    const char* reference = nullptr;
    long long context = 3;
    const char* mode = "catalogue";
    long long threads = 1;
    int keep_duplicates = 0;
    // Six arguments are required and the seven after the bar keep the defaults above. `names` must
    // list them in the order of the format and end in null. The char pointers point into the
    // argument objects, which live as long as the call.
    if (!PyArg_ParseTupleAndKeywords(arguments, keywords, "OsOLsL|OOOOOpp:run", const_cast<char**>(names), &sources,
                                     &reference, &builds, &context, &mode, &threads, &aliases, &manifest,
                                     &progress_callback, &strand, &kinds, &pair_substitutions, &keep_duplicates))
        return PyRef();
    if (context < 0) refuse("context is 0 or more");
    // The upper limit also keeps the cast to unsigned further down from cutting the number.
    if (threads < 1 || threads > 4096) refuse("threads is 1 to 4096");

    engine::Request request;
    request.keep_duplicates = keep_duplicates != 0;
    request.pair_substitutions = pair_substitutions != 0;
    // "sbs" is accepted and switches nothing on: it is there for callers that list every kind they
    // want. Without kinds neither doublets nor indels are looked for.
    if (kinds != nullptr && kinds != Py_None)
        for (const std::string& kind : texts_of(kinds, "kinds")) {
            if (kind == "dbs") request.doublets = true;
            else if (kind == "id") request.indels = true;
            else if (kind != "sbs") {
                PyErr_Format(PyExc_ValueError, "unknown catalogue kind '%s' (sbs, dbs or id)", kind.c_str());
                return PyRef();
            }
        }
    request.reference = reference;
    request.context = static_cast<std::uint64_t>(context);
    request.threads = static_cast<unsigned>(threads);
    request.builds = texts_of(builds, "builds");
    const std::string mode_text = mode;
    if (mode_text == "annotate") request.mode = engine::Mode::annotate;
    else if (mode_text == "catalogue") request.mode = engine::Mode::catalogue;
    else if (mode_text == "check") request.mode = engine::Mode::check;
    else if (mode_text == "sites") {  // annotate's lean rows (collect_sites)
        // Sites is not a mode of the engine's own but annotate with rows_by_site set, which is why
        // result_dict asks for that flag first.
        request.mode = engine::Mode::annotate;
        request.rows_by_site = true;
        // The site rows have no column for the kind, which the full annotate rows carry as
        // kind_codes.
        if (request.doublets || request.indels) refuse("mode \"sites\" rows substitutions alone: give no kinds");
    } else {
        PyErr_Format(PyExc_ValueError, "unknown mode '%s'", mode);
        return PyRef();
    }
    // The half width is the number of bases on each side, so contexts 8 and 9 both count as 4.
    // Each step multiplies the classes by 16, up to 6 << 16 = 393216 at half width 4; annotating
    // makes no such matrix and takes wider contexts.
    if (request.mode == engine::Mode::catalogue && request.context / 2 > engine::largest_catalogue_half_width) {
        PyErr_SetString(PyExc_ValueError, "a catalogue takes a context of at most 9");
        return PyRef();
    }
    {
        // The inner braces drop the sequence as soon as its items have been read, before the run
        // starts.
        PyRef fast = PyRef::steal(PySequence_Fast(sources, "sources must be a sequence"));
        if (!fast) return PyRef();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
            request.sources.push_back(source_of(PySequence_Fast_GET_ITEM(fast.get(), i)));
    }
    if (aliases != nullptr && aliases != Py_None) {
        PyRef fast = PyRef::steal(PySequence_Fast(aliases, "build_aliases must be a sequence"));
        if (!fast) return PyRef();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
            const auto pair = texts_of(PySequence_Fast_GET_ITEM(fast.get(), i), "build alias");
            // The pair's length is checked before its two elements are taken by index.
            if (pair.size() != 2) {
                PyErr_SetString(PyExc_ValueError, "a build alias is a pair (alias, build)");
                return PyRef();
            }
            request.build_aliases.emplace_back(pair[0], pair[1]);
        }
    }
    if (manifest != nullptr && manifest != Py_None) {
        PyRef fast = PyRef::steal(PySequence_Fast(manifest, "manifest must be a sequence"));
        if (!fast) return PyRef();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
            PyObject* entry = PySequence_Fast_GET_ITEM(fast.get(), i);
            const char *build_text, *name_text;
            unsigned long long size, crc;
            long long mtime;
            // One entry is (build, file name, size, modification time, CRC). The time is read as
            // signed, since it may lie before 1970; the CRC is cut to its low 32 bits by the cast
            // below.
            if (!PyArg_ParseTuple(entry, "ssKLK", &build_text, &name_text, &size, &mtime, &crc)) return PyRef();
            request.manifest.push_back({build_text, name_text, size, mtime, static_cast<std::uint32_t>(crc)});
        }
    }

    // A strand given as a future (an object with done() and result()) is taken when it is done,
    // while the run reads and scans; the run waits for it after its scan (see count_deferred).
    const bool strand_pending = strand != Py_None && !PyTuple_Check(strand);
    // Declared before the worker, like everything else the run's thread may touch, so that it is
    // destroyed after the thread has been joined.
    std::promise<void> strand_ready;
    if (strand_pending) {
        request.strand.enabled = true;  // the scan threads read it; the rest waits for ready
        // A shared future can be waited on by more than one thread through copies, which a plain
        // std::future does not allow.
        request.strand.ready = strand_ready.get_future().share();
    }
    else if (strand != Py_None && !strand_request(strand, request.strand)) return PyRef();
    // True from the start when there is nothing to wait for. It also sets the pace of the polling
    // loop.
    bool strand_taken = !strand_pending;

    // The thread captures these variables by reference. Locals are destroyed in reverse order, so
    // they must stay declared above `worker`: its destructor then joins the thread before any of
    // them goes.
    engine::Progress progress;
    engine::Result result;
    std::optional<engine::RunFailure> failure;
    std::exception_ptr thrown;
    std::promise<void> finished;
    // Taken before the thread starts. The future lets the loop wait with a time limit, which
    // joining a std::thread cannot do.
    std::future<void> done = finished.get_future();
    // The run's threads start with the signals sent to the process blocked, so that a Ctrl-C
    // always reaches the interpreter's threads and never interrupts a system call of the run,
    // such as the open of a FIFO that waits for its writer.
    RunThread worker(progress);
    {
        // Lives just for the start of the thread: the new thread inherits the mask and keeps it,
        // while this one has its old mask back at the closing brace and takes Ctrl-C during the
        // loop.
        const SignalsBlocked blocked;
        // An exception that left a thread's function would end the process, so it is kept in
        // `thrown` and raised again on the calling thread. `failure`, `thrown` and `result` are
        // written without a lock: the calling thread reads them after the join.
        worker.start([&]() noexcept {
            try {
                failure = engine::run(request, progress, result);
            } catch (...) {
                thrown = std::current_exception();
            }
            try {
                // Set on success and failure alike, after the outcome is stored; without it the
                // loop below would go on polling for ever.
                finished.set_value();
            } catch (...) {
                // Only a promise already satisfied or without state throws; neither can be here.
            }
        });
    }
    bool interrupted = false;
    // Each turn waits a little without the lock, then does in this order: leave if the run is
    // done, run signal handlers, take the strand if it has come, report progress. A Python error
    // in one of the last three sets `interrupted` and leaves.
    for (;;) {
        bool ready;
        {
            // The lock must be free during the wait, or no other Python thread could run, among
            // them the one that may be computing the pending strand.
            const GilReleased released;
            // 20 ms while a strand is awaited, because the run may be standing still for it, and
            // 100 ms otherwise. This is also the longest that a Ctrl-C waits to be noticed, a
            // running callback apart.
            ready = done.wait_for(std::chrono::milliseconds(strand_taken ? 100 : 20)) == std::future_status::ready;
        }
        // Leaves before the callback, so the final numbers need not be reported through it, and a
        // run that ends within the first wait does not call it at all.
        if (ready) break;
        // Runs the Python handlers of signals that have arrived; a negative value means that one
        // raised, as the default SIGINT handler does with KeyboardInterrupt.
        if (PyErr_CheckSignals() < 0) {
            interrupted = true;
            break;
        }
        if (!strand_taken) {
            PyRef done_now = PyRef::steal(PyObject_CallMethod(strand, "done", nullptr));
            // A done() that raised and an answer without a truth value both come out as -1, with
            // the error set.
            const int is_done = done_now ? PyObject_IsTrue(done_now.get()) : -1;
            if (is_done < 0) {
                interrupted = true;
                break;
            }
            if (is_done == 1) {
                PyRef value = PyRef::steal(PyObject_CallMethod(strand, "result", nullptr));
                // A result() that raises leaves `value` empty and its exception set, so the strand
                // is not parsed. A result of the wrong shape fails in strand_request, also with an
                // error set.
                const bool taken = value && strand_request(value.get(), request.strand);
                strand_taken = true;
                // Comes after request.strand has been filled: setting the promise is what makes
                // those writes visible to the threads that wait for it. It is set on failure too,
                // so that a waiting run wakes up and can see the cancellation below.
                strand_ready.set_value();  // a strand that failed ends the run: its error stays set
                if (!taken) {
                    interrupted = true;
                    break;
                }
            }
        }
        if (progress_callback != Py_None) {
            // The three numbers are loaded one after another while the run goes on, so they need
            // not belong to the same instant. The callback's return value is dropped; an exception
            // from it stops the run.
            PyRef outcome = PyRef::steal(PyObject_CallFunction(
                progress_callback, "KKK", static_cast<unsigned long long>(progress.bytes_read.load()),
                static_cast<unsigned long long>(progress.records_scanned.load()),
                static_cast<unsigned long long>(progress.records_total.load())));
            if (!outcome) {
                interrupted = true;
                break;
            }
        }
    }
    // Has to precede the join, which would otherwise wait for the whole run to finish.
    if (interrupted) progress.cancelled.store(true);
    // After this the thread's writes to failure, thrown and result are visible here, and no other
    // thread touches them.
    worker.join();
    // Asked before `failure`, because a cancelled run also reports one, with EINTR, which would
    // hide the exception that caused the cancellation.
    if (interrupted) return PyRef();  // the signal handler's or callback's exception stays set
    if (thrown) std::rethrow_exception(thrown);
    if (failure) {
        if (failure->error_number != 0) {
            // The arguments (errno, message, path) let OSError pick its own subclass: ENOENT is
            // raised as FileNotFoundError, for instance.
            PyRef value = PyRef::steal(Py_BuildValue("(iss)", failure->error_number,
                                                     std::strerror(failure->error_number), failure->path.c_str()));
            if (value) PyErr_SetObject(PyExc_OSError, value.get());
        } else {
            // Without an error number the data is at fault, so FileError is raised with the two
            // arguments its docstring names. If building the tuple fails, that error stays set
            // instead.
            PyRef value = PyRef::steal(Py_BuildValue("(ss)", failure->path.c_str(), failure->description.c_str()));
            if (value) PyErr_SetObject(engine_state.file_error, value.get());
        }
        return PyRef();
    }
    return result_dict(request, result);
}

// The form that METH_VARARGS | METH_KEYWORDS calls; `keywords` is null when none were given, which
// the parser accepts.
PyObject* run(PyObject*, PyObject* arguments, PyObject* keywords) {
    return engine_boundary([&] { return run_engine(arguments, keywords); });
}

PyObject* mutation_classes(PyObject*, PyObject* argument) {
    return engine_boundary([&] {
        const unsigned long long context = PyLong_AsUnsignedLongLong(argument);
        // The largest unsigned value marks an error here, as -1 does for signed reads. A negative
        // int is refused by the conversion itself.
        if (context == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyRef();
        // The same limit as for a catalogue run, so labels can be listed for just those contexts
        // that can be counted. The division comes first, so a huge context is refused and not
        // wrapped round.
        if (context / 2 > engine::largest_catalogue_half_width) refuse("a catalogue takes a context of at most 9");
        return new_list_of_texts(engine::mutation_classes(context));
    });
}

PyObject* dbs_classes(PyObject*, PyObject*) {
    try {
        return new_list_of_texts(engine::dbs_classes()).release();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

PyObject* indel_classes(PyObject*, PyObject*) {
    try {
        return new_list_of_texts(engine::indel_classes()).release();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// The names are part of the Python interface, as classify() returns them. The switch has no
// default, so a compiler that checks enum switches can point out a reason added without a name;
// `none` falls through to the last return.
const char* left_out_name(engine::IndelLeftOut reason) noexcept {
    switch (reason) {
        case engine::IndelLeftOut::none: break;
        case engine::IndelLeftOut::equal: return "equal";
        case engine::IndelLeftOut::complex: return "complex";
        case engine::IndelLeftOut::not_base: return "not_base";
        case engine::IndelLeftOut::reference_mismatch: return "reference_mismatch";
        case engine::IndelLeftOut::past_end: return "past_end";
    }
    return "none";
}

// The overload is picked by the type of the verdict's reason, which lets both branches of
// classify() make the same call.
const char* left_out_name(engine::DoubletLeftOut reason) noexcept {
    switch (reason) {
        case engine::DoubletLeftOut::none: break;
        case engine::DoubletLeftOut::not_doublet: return "not_doublet";
        case engine::DoubletLeftOut::not_base: return "not_base";
        case engine::DoubletLeftOut::reference_mismatch: return "reference_mismatch";
        case engine::DoubletLeftOut::past_end: return "past_end";
    }
    return "none";
}

// classify(kind, sequence, variants) -> [class index or reason]: the DBS ("dbs") or ID ("id")
// class of each (0-based position, REF, ALT) on `sequence`, a chromosome's upper-case letters.
PyObject* classify(PyObject*, PyObject* arguments) {
    const char* kind;
    const char* sequence;
    Py_ssize_t sequence_size;
    PyObject* variants;
    // s# gives the length along with the letters. The pointers are into the str objects of the
    // arguments, so a whole chromosome is read in place, without a copy.
    if (!PyArg_ParseTuple(arguments, "ss#O:classify", &kind, &sequence, &sequence_size, &variants)) return nullptr;
    const std::string_view which(kind);
    if (which != "dbs" && which != "id") {
        PyErr_SetString(PyExc_ValueError, "classify takes the kind \"dbs\" or \"id\"");
        return nullptr;
    }
    try {
        PyRef items = PyRef::steal(PySequence_Fast(variants, "variants must be a sequence"));
        if (!items) return nullptr;
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
        PyRef verdicts = PyRef::steal(PyList_New(count));
        if (!verdicts) return nullptr;
        // A view over the caller's text, valid while `arguments` is held.
        const engine::TextBases bases{std::string_view(sequence, static_cast<std::size_t>(sequence_size))};
        for (Py_ssize_t i = 0; i < count; ++i) {
            unsigned long long position;
            const char* reference;
            const char* alternate;
            // REF and ALT point into the tuple's own strings, which the sequence keeps alive for
            // this turn of the loop. The K format does not check for overflow.
            if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "Kss:classify", &position, &reference,
                                  &alternate))
                return nullptr;
            int index;
            const char* reason;
            if (which == "id") {
                const auto verdict = engine::classify_indel(bases, position, reference, alternate);
                index = verdict.index;
                reason = left_out_name(verdict.left_out);
            } else {
                // On the sequence "TACG" the variant (1, "AC", "CA") matches the letters at 1 and
                // 2 and gets index 0, "AC>CA". The variant (3, "GT", "CA") has a class too, but
                // one base is left at position 3, so its reason is past_end.
                const auto verdict = engine::classify_doublet(bases, position, reference, alternate);
                index = verdict.index;
                reason = left_out_name(verdict.left_out);
            }
            // The type of each answer tells the two cases apart: an int is a class index, a str is
            // the reason there is none.
            PyObject* item = index >= 0 ? PyLong_FromLong(index) : PyUnicode_FromString(reason);
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(verdicts.get(), i, item);
        }
        return verdicts.release();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// plan_ranges(path, compression, target) -> [(begin, end)]: byte ranges of a file for separate
// runs; BGZF ranges start at block starts. A gzip file or a non-regular file is one range.
PyRef plan_file_ranges(PyObject* arguments) {
    // Opens and measures the file here, then leaves the cutting to the two planners. Failures are
    // carried out of the unlocked block in `error` and `failure` and raised after it.
    const char* path;
    const char* compression_text;
    long long target;
    if (!PyArg_ParseTuple(arguments, "ssL:plan_ranges", &path, &compression_text, &target)) return PyRef();
    const std::string_view compression = compression_text;
    if (compression != "plain" && compression != "gzip" && compression != "bgzip")
        refuse("compression is plain, gzip or bgzip");
    // A target of 0 would ask for ranges without any bytes.
    if (target < 1) refuse("target is 1 byte or more");
    std::vector<ChunkRange> ranges;
    std::optional<ReadFailure> failure;
    int error = 0;
    {
        // No Python object is touched here; the descriptor closes and the lock comes back even
        // when planning throws.
        const GilReleased released;
        const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
        struct stat status;
        if (!file || ::fstat(file.get(), &status) != 0) {
            // Kept at once: closing the descriptor and taking the lock back both happen before the
            // error is raised, and either may change errno.
            error = errno;
        } else if (!S_ISREG(status.st_mode) || compression == "gzip") {
            // A pipe has no offsets to cut at, and a plain gzip stream can be decompressed only
            // from its start, so one range without an end stands for the whole. The caller sees it
            // as (0, None).
            ranges.push_back({0, UINT64_MAX});
        } else if (compression == "bgzip") {
            failure = plan_bgzf_ranges(file.get(), 0, UINT64_MAX, static_cast<std::uint64_t>(status.st_size),
                                       static_cast<std::uint64_t>(target), ranges);
        } else {
            ranges = plan_plain_ranges(0, UINT64_MAX, static_cast<std::uint64_t>(status.st_size),
                                       static_cast<std::uint64_t>(target));
        }
    }
    if (error != 0) {
        // PyErr_SetFromErrnoWithFilename reads errno, so the kept value is put back just before.
        // It returns null, which makes the PyRef empty.
        errno = error;
        return PyRef::steal(PyErr_SetFromErrnoWithFilename(PyExc_OSError, path));
    }
    if (failure) {
        if (failure->error_number != 0) {
            errno = failure->error_number;
            return PyRef::steal(PyErr_SetFromErrnoWithFilename(PyExc_OSError, path));
        }
        // Broken data is a ValueError of (path, description) here, while run() raises FileError
        // for it.
        PyRef value = PyRef::steal(Py_BuildValue("(ss)", path, failure->description.c_str()));
        if (value) PyErr_SetObject(PyExc_ValueError, value.get());
        return PyRef();
    }
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
    if (!list) return list;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        PyObject* end = ranges[i].end == UINT64_MAX ? Py_NewRef(Py_None) : PyLong_FromUnsignedLongLong(ranges[i].end);
        // The N format hands over the reference to `end`, also when the pair cannot be made, so
        // `end` must not be released here as well.
        PyObject* pair = end == nullptr ? nullptr : Py_BuildValue("(KN)", ranges[i].begin, end);
        if (pair == nullptr) return PyRef();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list;
}

PyObject* plan_ranges(PyObject*, PyObject* arguments) {
    return engine_boundary([&] { return plan_file_ranges(arguments); });
}

// ------------------------------------------------------------------------------------------------
// format_rows(columns, start, stop) -> bytes

// One column of a table: int32 codes into texts, or int64 numbers. The texts are a list of str,
// or (bytes, int64 offsets) made once per table: a large list (the labels of a wide context)
// converted again for every batch of rows made writing quadratic.
struct Column {
    // Exactly one of `codes` and `numbers` is set for a column in use, and format_table_rows tells
    // the two kinds apart by it. The pointers, and `blob` and `offsets`, lead into Python objects
    // that the caller has to keep alive.
    const std::int32_t* codes = nullptr;
    std::vector<std::string> texts;
    std::string_view blob;
    const std::int64_t* offsets = nullptr;
    std::size_t count = 0;  // texts in `blob`
    const std::int64_t* numbers = nullptr;

    // A non-null `offsets` marks the (bytes, offsets) form, also for a table with no texts, whose
    // single offset is 0.
    std::size_t size() const noexcept { return offsets != nullptr ? count : texts.size(); }
    // `code` must be below size(); it is not checked here. With the blob "ACGT" and the offsets 0,
    // 1, 4 there are two texts, and text(1) is the 3 bytes from 1 on, "CGT". That is why there is
    // one offset more than there are texts.
    std::string_view text(std::size_t code) const noexcept {
        if (offsets == nullptr) return texts[code];
        return blob.substr(static_cast<std::size_t>(offsets[code]),
                           static_cast<std::size_t>(offsets[code + 1] - offsets[code]));
    }
};

// The (bytes, offsets) form of a column's texts into `column`, its objects kept in `held`.
void encoded_texts(PyObject* pair, Column& column, std::vector<PyRef>& held) {
    // Takes the two borrowed items of the pair, checks the offsets in full and then points the
    // column at them. The checks are made once per call, so that text() can slice without any.
    PyObject* blob = PyTuple_GET_ITEM(pair, 0);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(blob, &data, &size) < 0) throw PythonErrorSet{};
    // Any array that casts to int64 will do; what comes back is contiguous and aligned, either the
    // same array or a converted copy that nothing else holds.
    PyRef offsets = PyRef::steal(PyArray_FROM_OTF(PyTuple_GET_ITEM(pair, 1), NPY_INT64, NPY_ARRAY_IN_ARRAY));
    if (!offsets) throw PythonErrorSet{};
    auto* array = reinterpret_cast<PyArrayObject*>(offsets.get());
    const npy_intp entries = PyArray_SIZE(array);
    const auto* values = static_cast<const std::int64_t*>(PyArray_DATA(array));
    // There is at least one entry even for no texts. The length is tested first because the other
    // two comparisons read the first and last entries.
    if (entries < 1 || values[0] != 0 || values[entries - 1] != size)
        refuse("text offsets run from 0 to the length of the bytes");
    // Together with the fixed first and last values, this bounds every offset by the length of the
    // bytes and every text's length by 0 from below.
    for (npy_intp i = 1; i < entries; ++i)
        if (values[i] < values[i - 1]) refuse("text offsets do not decrease");
    held.push_back(PyRef::borrow(blob));
    column.blob = std::string_view(data, static_cast<std::size_t>(size));
    column.offsets = values;
    column.count = static_cast<std::size_t>(entries - 1);
    // The offsets stay where they are when the PyRef moves, so column.offsets remains valid.
    // Dropping the reference instead could free a converted copy at the end of this function.
    held.push_back(std::move(offsets));
}

PyRef format_table_rows(PyObject* arguments) {
    PyObject* columns_argument;
    Py_ssize_t start, stop;
    if (!PyArg_ParseTuple(arguments, "Onn:format_rows", &columns_argument, &start, &stop)) return PyRef();
    // Checked before any column is read: the loop indexes the arrays from `start`, so a negative
    // one would read in front of them.
    if (start < 0 || start > stop) refuse("the rows asked for run from start to stop, 0 <= start <= stop");
    PyRef fast = PyRef::steal(PySequence_Fast(columns_argument, "columns must be a sequence"));
    if (!fast) return PyRef();
    std::vector<Column> columns;
    // Keeps the arrays and bytes that the columns point into until the rows are written; the
    // columns themselves own nothing but the texts of the list form.
    std::vector<PyRef> held;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        PyObject* entry = PySequence_Fast_GET_ITEM(fast.get(), i);
        Column column;
        PyObject* array = entry;
        // A pair is codes with their texts; an entry that is not a tuple is taken as an array of
        // numbers.
        if (PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2) {
            array = PyTuple_GET_ITEM(entry, 0);
            PyObject* texts = PyTuple_GET_ITEM(entry, 1);
            // A tuple of two is read as (bytes, offsets), so a table of two plain texts has to
            // come as a list: given as a tuple of str it ends in a TypeError.
            if (PyTuple_Check(texts) && PyTuple_GET_SIZE(texts) == 2) encoded_texts(texts, column, held);
            else column.texts = texts_of(texts, "column texts");
        }
        const int type = PyTuple_Check(entry) ? NPY_INT32 : NPY_INT64;
        PyRef contiguous = PyRef::steal(PyArray_FROM_OTF(array, type, NPY_ARRAY_IN_ARRAY));
        if (!contiguous) return PyRef();
        auto* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(contiguous.get()));
        // A column may be longer than `stop`, which is what lets a caller write a long table batch
        // by batch from the same arrays.
        if (PyArray_SIZE(reinterpret_cast<PyArrayObject*>(contiguous.get())) < stop)
            refuse("a column is shorter than the rows asked for");
        if (type == NPY_INT32) column.codes = static_cast<const std::int32_t*>(data);
        else column.numbers = static_cast<const std::int64_t*>(data);
        held.push_back(std::move(contiguous));
        columns.push_back(std::move(column));
    }
    std::string out;
    // The longest int64 is "-9223372036854775808", 20 characters, so to_chars has room for every
    // value and its error code need not be looked at.
    char digits[24];
    // The lock is held throughout, as refuse() in the loop sets a Python error. Codes {1, 0} into
    // "A", "C" beside the numbers {7, 9} give the lines "C", tab, "7" and "A", tab, "9".
    for (Py_ssize_t row = start; row < stop; ++row) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c > 0) out.push_back('\t');
            const Column& column = columns[c];
            if (column.codes != nullptr) {
                // A negative code becomes a huge unsigned number, so the single comparison below
                // catches both ends of the range.
                const auto code = static_cast<std::size_t>(column.codes[row]);
                if (code >= column.size()) refuse("a code has no text");
                out.append(column.text(code));
            } else {
                const auto end = std::to_chars(digits, digits + sizeof digits, column.numbers[row]).ptr;
                out.append(digits, static_cast<std::size_t>(end - digits));
            }
        }
        out.push_back('\n');
    }
    // Equal start and stop give an empty bytes object.
    return PyRef::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

PyObject* format_rows(PyObject*, PyObject* arguments) {
    return engine_boundary([&] { return format_table_rows(arguments); });
}

// Appends the bytes objects of a tuple to `texts`.
void read_byte_texts(PyObject* tuple, std::vector<std::string>& texts) {
    // `tuple` must be a real tuple, as the macros do not check; the O! formats of
    // find_marked_lines see to that.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        PyObject* text = PyTuple_GET_ITEM(tuple, i);
        if (!PyBytes_Check(text)) refuse("marks and types are bytes");
        // Copied with its length, so a mark may hold zero bytes, and the copies can be read later
        // without the interpreter lock.
        texts.emplace_back(PyBytes_AS_STRING(text), static_cast<std::size_t>(PyBytes_GET_SIZE(text)));
    }
}

// marked_lines(path, marks, early_marks, closing_types) -> bytes | None: the lines of a feature
// file that LineMarks keeps, each ended by a line feed; None when the file is left to the caller.
PyRef find_marked_lines(PyObject* arguments) {
    // Points into the path's str, which the arguments hold for the call, so it stays valid while
    // the lock is released.
    const char* path;
    PyObject* marks;
    PyObject* early_marks;
    PyObject* closing_types;
    if (!PyArg_ParseTuple(arguments, "sO!O!O!:marked_lines", &path, &PyTuple_Type, &marks, &PyTuple_Type,
                          &early_marks, &PyTuple_Type, &closing_types))
        return PyRef();
    LineMarks which;
    read_byte_texts(marks, which.marks);
    read_byte_texts(early_marks, which.early_marks);
    read_byte_texts(closing_types, which.closing_types);
    std::optional<std::string> lines;
    {
        const GilReleased released;
        lines = marked_lines(path, which);
    }
    // Nothing found and nothing done are different answers: an empty bytes object says that no
    // line was kept, None that the caller has to read the file itself.
    if (!lines) return PyRef::steal(Py_NewRef(Py_None));
    return PyRef::steal(PyBytes_FromStringAndSize(lines->data(), static_cast<Py_ssize_t>(lines->size())));
}

PyObject* marked_lines_of(PyObject*, PyObject* arguments) {
    return engine_boundary([&] { return find_marked_lines(arguments); });
}

// find_foci(groups, positions, min_mutations, max_mean_distance) -> (firsts, lasts): the kataegis
// foci of rows sorted by group, then position (foci.hpp), as int64 arrays of rows.
PyRef find_foci_of(PyObject* arguments) {
    PyObject *groups_argument, *positions_argument;
    long long min_mutations, max_mean_distance;
    if (!PyArg_ParseTuple(arguments, "OOLL:find_foci", &groups_argument, &positions_argument, &min_mutations,
                          &max_mean_distance))
        return PyRef();
    // A mean distance between neighbours needs at least two mutations.
    if (min_mutations < 2) refuse("min_mutations is 2 or more");
    // The distance stays signed when it is passed on, while min_mutations is cast to an unsigned
    // size below, which the check above makes lossless.
    if (max_mean_distance < 0) refuse("max_mean_distance is 0 or more");
    PyRef groups = PyRef::steal(PyArray_FROM_OTF(groups_argument, NPY_INT64, NPY_ARRAY_IN_ARRAY));
    if (!groups) return PyRef();
    PyRef positions = PyRef::steal(PyArray_FROM_OTF(positions_argument, NPY_INT64, NPY_ARRAY_IN_ARRAY));
    if (!positions) return PyRef();
    auto* group_array = reinterpret_cast<PyArrayObject*>(groups.get());
    auto* position_array = reinterpret_cast<PyArrayObject*>(positions.get());
    // Both dimensions are checked as well as the sizes: a 2 x 3 array and one of 6 values have
    // equal sizes, but just one of them is a column of rows.
    if (PyArray_NDIM(group_array) != 1 || PyArray_NDIM(position_array) != 1 ||
        PyArray_SIZE(group_array) != PyArray_SIZE(position_array))
        refuse("groups and positions are one-dimensional arrays of one length");
    engine::Foci foci;
    {
        const GilReleased released;  // the arrays are held above; no Python object is touched here
        foci = engine::find_foci(static_cast<const std::int64_t*>(PyArray_DATA(group_array)),
                                 static_cast<const std::int64_t*>(PyArray_DATA(position_array)),
                                 static_cast<std::size_t>(PyArray_SIZE(group_array)),
                                 static_cast<std::size_t>(min_mutations), max_mean_distance);
    }
    // Two arrays of equal meaning by index: entry k of each gives the first and the last row of
    // focus k.
    PyRef firsts = new_array(foci.firsts, NPY_INT64), lasts = new_array(foci.lasts, NPY_INT64);
    // PyTuple_Pack takes references of its own, so the two PyRefs still drop theirs.
    PyRef pair = PyRef::steal(PyTuple_Pack(2, firsts.get(), lasts.get()));
    if (!pair) throw PythonErrorSet{};
    return pair;
}

PyObject* find_foci(PyObject*, PyObject* arguments) {
    return engine_boundary([&] { return find_foci_of(arguments); });
}

// The array arguments of the factorisation and the fits.

// `object` as a C-ordered array of `type` with `dimensions` dimensions (refused with `wrong` otherwise).
PyRef array_of(PyObject* object, int type, int dimensions, const char* wrong) {
    // An array that fits already comes back as the same object, not a copy. The result is
    // therefore to be read only; code that writes makes a copy first, as factorise_of and fitted
    // do.
    PyRef array = PyRef::steal(PyArray_FROM_OTF(object, type, NPY_ARRAY_IN_ARRAY));
    if (!array) throw PythonErrorSet{};
    // Leaving by refuse() drops the array on the way out. The shape itself is checked by the
    // callers, who know how the arrays belong together.
    if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array.get())) != dimensions) refuse(wrong);
    return array;
}

// A borrowed pointer: the PyRef has to stay alive while it is used.
PyArrayObject* as_array(const PyRef& array) { return reinterpret_cast<PyArrayObject*>(array.get()); }

// The threads a call asks for, capped.
unsigned thread_count(long long threads) { return static_cast<unsigned>(std::min<long long>(threads, 1024)); }

// factorise(counts, w, h, tolerance, check_every, max_iterations, stop=None, build=None, parts=1,
// threads=1, single=False) -> (w, h, objective, iterations): the Poisson factorisation counts ~ w h from the start
// (w, h) (factorisation.hpp), as new float64 arrays; the inputs are read as C-ordered float64 and
// left as they are. `stop`, a writable uint8 array, is read before every pass: set to nonzero by
// another thread, it ends the call with InterruptedError. `build` names one of
// FACTORISATION_BUILDS (the widest when None). `parts` sets the sums of W's update (and so the
// last bits), `threads` only how many threads sweep them. `single` runs the passes in single
// precision.
PyRef factorise_of(PyObject* arguments) {
    // Checks the arguments, copies the two starts, runs the factorisation on the copies without
    // the lock and returns them. The scalars and the stop flag are checked before any array is
    // converted, so a wrong one costs no large conversion.
    PyObject *counts_argument, *w_argument, *h_argument, *stop_argument = Py_None, *build_argument = Py_None;
    double tolerance;
    long long check_every, max_iterations, parts = 1, threads = 1;
    int single = 0;
    if (!PyArg_ParseTuple(arguments, "OOOdLL|OOLLp:factorise", &counts_argument, &w_argument, &h_argument,
                          &tolerance, &check_every, &max_iterations, &stop_argument, &build_argument, &parts,
                          &threads, &single))
        return PyRef();
    if (parts < 1 || threads < 1) refuse("parts and threads are 1 or more");
    // Doubles as "not found": a name that matches no build leaves -1 in place and is refused,
    // while None skips the search and passes -1 on.
    int build = -1;  // the widest this processor runs
    if (build_argument != Py_None) {
        const std::string name = text_of(build_argument, "build");
        const std::vector<const char*> names = engine::factorisation_builds();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (name == names[i]) build = static_cast<int>(i);
        if (build < 0) refuse("build is one of FACTORISATION_BUILDS");
    }
    // Written as a negation so that NaN, for which every comparison is false, is refused too.
    if (!(tolerance >= 0)) refuse("tolerance is 0 or more");
    if (check_every < 1 || max_iterations < 1) refuse("check_every and max_iterations are 1 or more");
    unsigned char* stop = nullptr;  // in the array that the arguments tuple holds for the call
    if (stop_argument != Py_None) {
        auto* flag = reinterpret_cast<PyArrayObject*>(stop_argument);
        // The type is checked first; the other tests read array fields and are reached only for a
        // real array. The array is not converted as the others are: a converted copy would not
        // show what another thread writes to the original.
        if (!PyArray_Check(stop_argument) || PyArray_TYPE(flag) != NPY_UINT8 || PyArray_SIZE(flag) < 1 ||
            !PyArray_ISWRITEABLE(flag))
            refuse("stop is a writable uint8 array of at least one element");
        stop = static_cast<unsigned char*>(PyArray_DATA(flag));
    }
    const char* not_two_dimensional = "counts, w and h are two-dimensional arrays";
    PyRef counts = array_of(counts_argument, NPY_FLOAT64, 2, not_two_dimensional);
    PyRef w_in = array_of(w_argument, NPY_FLOAT64, 2, not_two_dimensional);
    PyRef h_in = array_of(h_argument, NPY_FLOAT64, 2, not_two_dimensional);
    const npy_intp* counts_shape = PyArray_DIMS(as_array(counts));
    const npy_intp* w_shape = PyArray_DIMS(as_array(w_in));
    const npy_intp* h_shape = PyArray_DIMS(as_array(h_in));
    // The rank is not an argument but the number of columns of w. For counts of 96 x 50 and rank
    // 4, w is 96 x 4 and h is 4 x 50.
    const npy_intp classes = counts_shape[0], samples = counts_shape[1], rank = w_shape[1];
    if (classes < 1 || samples < 1 || rank < 1) refuse("counts and w have at least one row and one column");
    // The factorisation gets bare pointers and these three sizes, so a shape that does not fit
    // would make it read and write outside the arrays.
    if (w_shape[0] != classes || h_shape[0] != rank || h_shape[1] != samples)
        refuse("w is classes x rank and h rank x samples, for counts of classes x samples");
    // The passes update w and h in place, and w_in may be the caller's own array, so fresh copies
    // take the updates and are returned.
    PyRef w = PyRef::steal(PyArray_NewCopy(as_array(w_in), NPY_CORDER));
    if (!w) throw PythonErrorSet{};
    PyRef h = PyRef::steal(PyArray_NewCopy(as_array(h_in), NPY_CORDER));
    if (!h) throw PythonErrorSet{};
    const engine::FactorisationLimits limits{tolerance,
                                             static_cast<std::size_t>(check_every),
                                             static_cast<std::size_t>(max_iterations),
                                             stop,
                                             build,
                                             static_cast<std::size_t>(parts),
                                             thread_count(threads),
                                             single != 0};
    engine::FactorisationOutcome outcome;
    {
        const GilReleased released;  // the arrays are held above; no Python object is touched here
        outcome = engine::factorise(static_cast<const double*>(PyArray_DATA(as_array(counts))),
                                    static_cast<std::size_t>(classes), static_cast<std::size_t>(samples),
                                    static_cast<std::size_t>(rank), static_cast<double*>(PyArray_DATA(as_array(w))),
                                    static_cast<double*>(PyArray_DATA(as_array(h))), limits);
    }
    // The half-finished copies are dropped with the exception; the caller's own w and h have not
    // been touched.
    if (outcome.stopped) {
        PyErr_SetString(PyExc_InterruptedError, "the factorisation was stopped");
        throw PythonErrorSet{};
    }
    PyRef objective = PyRef::steal(PyFloat_FromDouble(outcome.objective));
    if (!objective) throw PythonErrorSet{};
    PyRef iterations = PyRef::steal(PyLong_FromSize_t(outcome.iterations));
    if (!iterations) throw PythonErrorSet{};
    // The pack takes its own references to the four values, and the PyRefs above drop theirs at
    // the end.
    PyRef result = PyRef::steal(PyTuple_Pack(4, w.get(), h.get(), objective.get(), iterations.get()));
    if (!result) throw PythonErrorSet{};
    return result;
}

PyObject* factorise(PyObject*, PyObject* arguments) {
    return engine_boundary([&] { return factorise_of(arguments); });
}

// The maximum-likelihood fits' shared pieces (poisson_fit.hpp).

// The settings of a call: step lengths (a 1-D float64 array), floor share, iterations, tolerance.
engine::PoissonFitSettings fit_settings(PyObject* fractions_argument, double floor_share, long long iterations,
                                        double tolerance, long long threads) {
    // `threads` is checked here on behalf of both fits but is not part of the settings; the
    // callers pass it on through thread_count().
    if (iterations < 0) refuse("iterations is 0 or more");
    if (threads < 1) refuse("threads is 1 or more");
    const PyRef fractions = array_of(fractions_argument, NPY_FLOAT64, 1, "step_fractions is a one-dimensional array");
    const auto* values = static_cast<const double*>(PyArray_DATA(as_array(fractions)));
    // The step lengths are copied into a vector, since the converted array they are read from is
    // released when this function returns.
    engine::PoissonFitSettings settings{std::vector<double>(values, values + PyArray_SIZE(as_array(fractions))),
                                        floor_share, static_cast<std::size_t>(iterations), tolerance};
    if (settings.step_fractions.empty()) refuse("step_fractions has at least one step length");
    return settings;
}

// (exposures, log-likelihoods) of `problems` fits: the exposures start as a copy of `start`, and
// fit(exposures, likelihoods) fills both without the interpreter lock.
template <class Fit>
PyRef fitted(const PyRef& start, npy_intp problems, Fit&& fit) {
    // The fits work in place from the start to the result, and `start` may be the caller's own
    // array, hence the copy.
    PyRef exposures = PyRef::steal(PyArray_NewCopy(as_array(start), NPY_CORDER));
    if (!exposures) throw PythonErrorSet{};
    // The memory is not cleared, so `fit` has to write a likelihood for each of the problems.
    PyRef likelihoods = PyRef::steal(PyArray_SimpleNew(1, &problems, NPY_FLOAT64));
    if (!likelihoods) throw PythonErrorSet{};
    {
        const GilReleased released;  // the arrays are held by the caller and here; no Python object is touched
        // Runs without the lock: `fit` must not touch a Python object or call refuse().
        fit(static_cast<double*>(PyArray_DATA(as_array(exposures))),
            static_cast<double*>(PyArray_DATA(as_array(likelihoods))));
    }
    PyRef result = PyRef::steal(PyTuple_Pack(2, exposures.get(), likelihoods.get()));
    if (!result) throw PythonErrorSet{};
    return result;
}

// poisson_fit(signatures, counts, start, step_fractions, floor_share, iterations, tolerance,
// threads=1) -> (exposures, likelihoods): the maximum-likelihood exposures of each fit, for
// signatures (B, C, A), counts (B, C) and starts (B, A), read as C-ordered float64, on up to
// `threads` threads.
PyRef poisson_fit_of(PyObject* arguments) {
    PyObject *signatures_argument, *counts_argument, *start_argument, *fractions_argument;
    double floor_share, tolerance;
    long long iterations, threads = 1;
    if (!PyArg_ParseTuple(arguments, "OOOOdLd|L:poisson_fit", &signatures_argument, &counts_argument,
                          &start_argument, &fractions_argument, &floor_share, &iterations, &tolerance, &threads))
        return PyRef();
    // Settings are checked first, so a bad number is reported before the large arrays are
    // converted.
    const engine::PoissonFitSettings settings = fit_settings(fractions_argument, floor_share, iterations, tolerance,
                                                             threads);
    PyRef signatures = array_of(signatures_argument, NPY_FLOAT64, 3, "signatures is a three-dimensional array");
    PyRef counts = array_of(counts_argument, NPY_FLOAT64, 2, "counts is a two-dimensional array");
    PyRef start = array_of(start_argument, NPY_FLOAT64, 2, "start is a two-dimensional array");
    const npy_intp* shape = PyArray_DIMS(as_array(signatures));
    const npy_intp* counts_shape = PyArray_DIMS(as_array(counts));
    const npy_intp* start_shape = PyArray_DIMS(as_array(start));
    // The three arrays share sizes in pairs. Signatures of 10 x 96 x 5 are 10 fits of 5 signatures
    // over 96 classes; counts must then be 10 x 96 and the start 10 x 5.
    if (counts_shape[0] != shape[0] || counts_shape[1] != shape[1] || start_shape[0] != shape[0] ||
        start_shape[1] != shape[2])
        refuse("counts is problems x classes and start problems x signatures, for signatures of problems x classes "
               "x signatures");
    // The lambda captures by reference, which is enough because fitted() calls it before it
    // returns.
    return fitted(start, shape[0], [&](double* exposures, double* likelihoods) {
        engine::poisson_fit(static_cast<const double*>(PyArray_DATA(as_array(signatures))),
                            static_cast<const double*>(PyArray_DATA(as_array(counts))), exposures, likelihoods,
                            static_cast<std::size_t>(shape[0]), static_cast<std::size_t>(shape[1]),
                            static_cast<std::size_t>(shape[2]), settings, thread_count(threads));
    });
}

PyObject* poisson_fit(PyObject*, PyObject* arguments) {
    return engine_boundary([&] { return poisson_fit_of(arguments); });
}

// poisson_fit_sets(profiles, members, counts, owners, start, step_fractions, floor_share, iterations,
// tolerance, threads=1) -> (exposures, likelihoods): the same for fits of sets of one table's
// signatures (poisson_fit_sets in poisson_fit.hpp): profiles (K, C) float64, members (B, A) int64
// (-1 pads a smaller set), counts (N, C) float64, owners (B,) int64 (each fit's sample), starts (B, A).
PyRef poisson_fit_sets_of(PyObject* arguments) {
    PyObject *profiles_argument, *members_argument, *counts_argument, *owners_argument, *start_argument,
        *fractions_argument;
    double floor_share, tolerance;
    long long iterations, threads = 1;
    if (!PyArg_ParseTuple(arguments, "OOOOOOdLd|L:poisson_fit_sets", &profiles_argument, &members_argument,
                          &counts_argument, &owners_argument, &start_argument, &fractions_argument, &floor_share,
                          &iterations, &tolerance, &threads))
        return PyRef();
    const engine::PoissonFitSettings settings = fit_settings(fractions_argument, floor_share, iterations, tolerance,
                                                             threads);
    PyRef profiles = array_of(profiles_argument, NPY_FLOAT64, 2, "profiles is a two-dimensional array");
    PyRef members = array_of(members_argument, NPY_INT64, 2, "members is a two-dimensional array");
    PyRef counts = array_of(counts_argument, NPY_FLOAT64, 2, "counts is a two-dimensional array");
    PyRef owners = array_of(owners_argument, NPY_INT64, 1, "owners is a one-dimensional array");
    PyRef start = array_of(start_argument, NPY_FLOAT64, 2, "start is a two-dimensional array");
    // The sizes come from profiles and members, and the other three arrays are held to them. The
    // number of samples is free: several fits may name the same row of counts as their owner.
    const npy_intp signatures = PyArray_DIMS(as_array(profiles))[0], classes = PyArray_DIMS(as_array(profiles))[1];
    const npy_intp problems = PyArray_DIMS(as_array(members))[0], width = PyArray_DIMS(as_array(members))[1];
    if (PyArray_DIMS(as_array(counts))[1] != classes || PyArray_DIMS(as_array(owners))[0] != problems ||
        PyArray_DIMS(as_array(start))[0] != problems || PyArray_DIMS(as_array(start))[1] != width)
        refuse("counts is samples x classes, owners one per fit and start fits x width, for profiles of "
               "signatures x classes and members of fits x width");
    const auto* member_values = static_cast<const std::int64_t*>(PyArray_DATA(as_array(members)));
    // The engine uses these values as row numbers into bare arrays, so each is checked here. With
    // 3 profiles, {0, 2, -1} is a fit of two signatures in a width of three; 3 is refused.
    for (npy_intp i = 0; i < problems * width; ++i)
        if (member_values[i] < -1 || member_values[i] >= signatures) refuse("members are -1 or rows of profiles");
    const auto* owner_values = static_cast<const std::int64_t*>(PyArray_DATA(as_array(owners)));
    const npy_intp samples = PyArray_DIMS(as_array(counts))[0];
    // Unlike the members, owners have no padding value, as each fit needs a sample.
    for (npy_intp i = 0; i < problems; ++i)
        if (owner_values[i] < 0 || owner_values[i] >= samples) refuse("owners are rows of counts");
    return fitted(start, problems, [&](double* exposures, double* likelihoods) {
        engine::poisson_fit_sets(static_cast<const double*>(PyArray_DATA(as_array(profiles))), member_values,
                                 static_cast<const double*>(PyArray_DATA(as_array(counts))), owner_values, exposures,
                                 likelihoods, static_cast<std::size_t>(problems), static_cast<std::size_t>(classes),
                                 static_cast<std::size_t>(width), settings, thread_count(threads));
    });
}

PyObject* poisson_fit_sets(PyObject*, PyObject* arguments) {
    return engine_boundary([&] { return poisson_fit_sets_of(arguments); });
}

// ------------------------------------------------------------------------------------------------
// Many files looked up, and the heads of the regular ones read (file_looks.hpp)

// Seconds and nanoseconds as one count of nanoseconds, as os.stat's st_mtime_ns gives it.
PyRef nanoseconds_of(std::int64_t seconds, std::int32_t nanoseconds) {
    // The builtins report overflow and do not wrap. 1 second and 500 nanoseconds give 1000000500;
    // a time before 1970 has negative seconds with nanoseconds counted forward, so -1 and 500 give
    // -999999500.
    long long whole;
    if (!__builtin_mul_overflow(static_cast<long long>(seconds), 1000000000LL, &whole) &&
        !__builtin_add_overflow(whole, static_cast<long long>(nanoseconds), &whole))
        return PyRef::steal(PyLong_FromLongLong(whole));
    // A time past the year 2262 or before 1678: Python's own arithmetic, as os.stat does.
    PyRef second_count = PyRef::steal(PyLong_FromLongLong(seconds));
    PyRef billion = PyRef::steal(PyLong_FromLongLong(1000000000LL));
    PyRef rest = PyRef::steal(PyLong_FromLong(nanoseconds));
    // The three are tested together; an empty one leaves the error that it set for the caller to
    // find.
    if (!second_count || !billion || !rest) return PyRef();
    PyRef product = PyRef::steal(PyNumber_Multiply(second_count.get(), billion.get()));
    if (!product) return PyRef();
    return PyRef::steal(PyNumber_Add(product.get(), rest.get()));
}

// The Python value of one path's look: (device, inode, mode, size, mtime_ns, ctime_ns), with the
// head and whether the file ended after it for a read; the errno of a failure; None otherwise.
PyRef look_value(const engine::FileLook& look, const char* head) {
    using Outcome = engine::FileLook::Outcome;
    // The three shapes of the answer are told apart by type in Python: None, an int, or a tuple.
    if (look.outcome == Outcome::left) return PyRef::steal(Py_NewRef(Py_None));
    if (look.outcome == Outcome::failed) return PyRef::steal(PyLong_FromLong(look.error));
    const bool read = look.outcome == Outcome::read;
    // 8 fields after a read, 6 after a look alone; the order below is the one the docstrings of
    // look_up_files and read_file_heads give.
    PyRef tuple = PyRef::steal(PyTuple_New(read ? 8 : 6));
    if (!tuple) return tuple;
    PyRef fields[8] = {
        PyRef::steal(PyLong_FromUnsignedLongLong(look.device)),
        PyRef::steal(PyLong_FromUnsignedLongLong(look.inode)),
        PyRef::steal(PyLong_FromUnsignedLong(look.mode)),
        PyRef::steal(PyLong_FromLongLong(look.size)),
        nanoseconds_of(look.mtime_seconds, look.mtime_nanoseconds),
        nanoseconds_of(look.ctime_seconds, look.ctime_nanoseconds),
        read ? PyRef::steal(PyBytes_FromStringAndSize(head, static_cast<Py_ssize_t>(look.head_size))) : PyRef(),
        read ? PyRef::steal(PyBool_FromLong(look.ended)) : PyRef(),
    };
    // Goes by the tuple's size, not the array's: without a read the last two fields are empty on
    // purpose and must not be taken for failures.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.get()); ++i) {
        if (!fields[i]) return PyRef();
        // The tuple takes over the reference. On an earlier failure the fields not yet moved are
        // dropped by their PyRefs.
        PyTuple_SET_ITEM(tuple.get(), i, fields[i].release());
    }
    return tuple;
}

// look_up_files(paths, threads) and read_file_heads(paths, size, threads): one list entry per path.
PyRef look_up_paths(PyObject* sequence, std::size_t head_limit, long threads) {
    // Does the work of both entry points; a head_limit of 0 asks for the status alone. All Python
    // objects are handled before and after the unlocked block, which works on plain pointers and
    // buffers.
    if (threads < 1) refuse("threads is 1 or more");
    PyRef fast = PyRef::steal(PySequence_Fast(sequence, "paths must be a sequence"));
    if (!fast) throw PythonErrorSet{};
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.get()));
    // The paths in the file system's encoding, as os.stat takes them; one with a zero byte is
    // left to the caller, whose own call says what is wrong with it.
    std::vector<PyRef> encoded(count);
    // Null marks a path that the engine is to leave out, and stands until the path has passed the
    // check below.
    std::vector<const char*> paths(count, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* path = PySequence_Fast_GET_ITEM(fast.get(), static_cast<Py_ssize_t>(i));
        if (!PyUnicode_Check(path)) {
            PyErr_Format(PyExc_TypeError, "each path must be a str, not %.80s", Py_TYPE(path)->tp_name);
            throw PythonErrorSet{};
        }
        // The bytes object owns the buffer that paths[i] points into, so `encoded` has to live
        // until the look-ups are done.
        encoded[i] = PyRef::steal(PyUnicode_EncodeFSDefault(path));
        if (!encoded[i]) throw PythonErrorSet{};
        const char* bytes = PyBytes_AS_STRING(encoded[i].get());
        // A C string ends at its first zero byte. A path of "a", zero, "b" has strlen 1 but size
        // 3, and passing it on would look up "a", a different file.
        if (std::strlen(bytes) == static_cast<std::size_t>(PyBytes_GET_SIZE(encoded[i].get()))) paths[i] = bytes;
    }
    std::vector<engine::FileLook> looks(count);
    // One block for all heads: path i has the head_limit bytes from head_limit * i on, so threads
    // write side by side without sharing a byte. It is not cleared; head_size says how many bytes
    // of a slot were filled.
    const auto heads = std::make_unique_for_overwrite<char[]>(head_limit * count);
    {
        const GilReleased released;  // the encoded paths are held above
        // More than 64 threads are not asked for, whatever the caller says; the cap is applied
        // before the cast, which could otherwise cut a large number.
        engine::look_up_files(paths.data(), count, head_limit, static_cast<unsigned>(std::min(threads, 64L)),
                              looks.data(), heads.get());
    }
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) throw PythonErrorSet{};
    for (std::size_t i = 0; i < count; ++i) {
        PyRef value = look_value(looks[i], heads.get() + head_limit * i);
        if (!value) throw PythonErrorSet{};
        // The answers are stored by the index of their path, so the list matches the input's order
        // however the threads finished.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value.release());
    }
    return list;
}

PyObject* look_up_files(PyObject*, PyObject* arguments) {
    return engine_boundary([&]() -> PyRef {
        PyObject* paths;
        long threads;
        if (!PyArg_ParseTuple(arguments, "Ol:look_up_files", &paths, &threads)) return PyRef();
        return look_up_paths(paths, 0, threads);
    });
}

PyObject* read_file_heads(PyObject*, PyObject* arguments) {
    return engine_boundary([&]() -> PyRef {
        PyObject* paths;
        Py_ssize_t size;
        long threads;
        if (!PyArg_ParseTuple(arguments, "Onl:read_file_heads", &paths, &size, &threads)) return PyRef();
        // The size is also the length of each path's slot in the shared block of heads, so the
        // limit of 1048576 bytes bounds the memory per path.
        if (size < 1 || size > (1 << 20)) refuse("size is from 1 to 1 MiB");
        return look_up_paths(paths, static_cast<std::size_t>(size), threads);
    });
}

// ------------------------------------------------------------------------------------------------
// The module

PyMethodDef methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)), METH_VARARGS | METH_KEYWORDS,
     "run(sources, reference, builds, context, mode, threads, build_aliases=None, manifest=None, progress=None, "
     "strand=None, kinds=None, pair_substitutions=True, keep_duplicates=False)\n"
     "--\n\nReads the sources and scans the reference; returns a dict of counts and results."},
    {"mutation_classes", mutation_classes, METH_O,
     "mutation_classes(context)\n--\n\nThe catalogue's class labels for a context, in catalogue order."},
    {"dbs_classes", dbs_classes, METH_NOARGS,
     "dbs_classes()\n--\n\nThe DBS-78 class names in COSMIC's order."},
    {"indel_classes", indel_classes, METH_NOARGS,
     "indel_classes()\n--\n\nThe ID-83 class names in COSMIC's order."},
    {"classify", classify, METH_VARARGS,
     "classify(kind, sequence, variants)\n--\n\nThe DBS (\"dbs\") or ID (\"id\") class index of each "
     "(0-based position, REF, ALT) on a chromosome's upper-case letters, or the reason it has none."},
    {"plan_ranges", plan_ranges, METH_VARARGS,
     "plan_ranges(path, compression, target)\n--\n\nByte ranges of about `target` bytes that cover the file, "
     "for separate runs: (begin, end) pairs, end None for the end of the file."},
    {"format_rows", format_rows, METH_VARARGS,
     "format_rows(columns, start, stop)\n--\n\nTab-separated lines of rows start to stop of the columns: "
     "(int32 codes, texts) pairs, the texts a list of str or (UTF-8 bytes, int64 offsets), or int64 arrays."},
    {"marked_lines", marked_lines_of, METH_VARARGS,
     "marked_lines(path, marks, early_marks, closing_types)\n--\n\nThe lines of a plain or gzip file that hold any "
     "of the marks, or any of the early marks before the first line whose third column is a closing type (tuples "
     "of bytes), each ended by a line feed; None when the file cannot be read or inflated here."},
    {"find_foci", find_foci, METH_VARARGS,
     "find_foci(groups, positions, min_mutations, max_mean_distance)\n--\n\nThe kataegis foci of rows sorted by "
     "group, then position: (first rows, last rows), int64 arrays."},
    {"factorise", factorise, METH_VARARGS,
     "factorise(counts, w, h, tolerance, check_every, max_iterations, stop=None, build=None, parts=1, threads=1, "
     "single=False)\n--\n\nThe Poisson "
     "(Kullback-Leibler) factorisation counts ~ w h by multiplicative updates from the start (w, h), w's columns "
     "summing to 1, until the objective falls by at most `tolerance` of itself over `check_every` iterations or "
     "after `max_iterations`: (w, h, objective, iterations). `stop`, a writable uint8 array that another thread "
     "sets to nonzero, ends the call with InterruptedError at the next iteration; `build` names one of "
     "FACTORISATION_BUILDS (the widest when None). W's update is summed over `parts` parts of the samples, which "
     "`threads` threads sweep side by side: the result depends on `parts`, not on `threads`. `single` runs the "
     "updates in single precision, the objective summed in double."},
    {"poisson_fit", poisson_fit, METH_VARARGS,
     "poisson_fit(signatures, counts, start, step_fractions, floor_share, iterations, tolerance, threads=1)\n--\n\nThe "
     "maximum-likelihood exposures of each fit of signatures (B, C, A) to counts (B, C) from the starts (B, A), by "
     "projected Newton steps, the best of the step lengths `step_fractions` each, the reconstruction kept at "
     "floor_share of the fit's mutations or above, on up to `threads` threads: (exposures (B, A), "
     "log-likelihoods (B,))."},
    {"poisson_fit_sets", poisson_fit_sets, METH_VARARGS,
     "poisson_fit_sets(profiles, members, counts, owners, start, step_fractions, floor_share, iterations, tolerance, "
     "threads=1)\n--\n\nThe same as poisson_fit for fits of sets of one table's signatures: profiles (K, C), "
     "members (B, A) of int64 rows of profiles (-1 pads a smaller set), counts (N, C), owners (B,) of int64 rows of "
     "counts, starts (B, A)."},
    {"look_up_files", look_up_files, METH_VARARGS,
     "look_up_files(paths, threads)\n--\n\nThe status of each path, looked up on up to `threads` threads: (st_dev, "
     "st_ino, st_mode, st_size, st_mtime_ns, st_ctime_ns), the errno of a failed look-up, or None for a path the "
     "caller looks up itself (one with a zero character)."},
    {"read_file_heads", read_file_heads, METH_VARARGS,
     "read_file_heads(paths, size, threads)\n--\n\nThe first read of up to `size` bytes of each path that is a "
     "regular file, on up to `threads` threads: (the six status fields of look_up_files, of the descriptor read "
     "from, the bytes, whether a second read found the end), the errno of the call that failed, or None for a path "
     "that is not a regular file (not opened) or that the caller reads itself."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module's state is in globals, here engine_state and NumPy's
// function table, and rules out a separate copy for each subinterpreter.
PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "mutcontextor_tools._engine",
    .m_doc = "The toolkit's engine: variant files read in threads, each chromosome read once per run.",
    .m_size = -1,
    .m_methods = methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// Works for arrays and vectors of zero-terminated strings alike. An empty PyRef means that a
// Python error is set; initialise() checks for it.
PyRef names_tuple(const auto& names) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) return tuple;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* name = PyUnicode_FromString(names[i]);
        if (name == nullptr) return PyRef();
        // Takes over the new reference to the name, so there is nothing to release here.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name);
    }
    return tuple;
}

PyObject* initialise() {
    // Fills the table of pointers through which every PyArray_ call in this file goes, so it has
    // to succeed before any entry point can run. On failure it leaves the exception set.
    if (_import_array() < 0) return nullptr;
    PyRef module = PyRef::steal(PyModule_Create(&module_definition));
    if (!module) return nullptr;
    // Kept from an earlier initialisation if there was one, so that code which holds the first
    // FileError still catches what later runs raise.
    if (engine_state.file_error == nullptr) {
        engine_state.file_error = PyErr_NewExceptionWithDoc(
            "mutcontextor_tools._engine.FileError",
            "A file the run reads is not what it should be (a damaged compressed file, a chromosome file that is not a regular file or differs from the manifest): args are (path, what is wrong).",
            PyExc_Exception, nullptr);
        if (engine_state.file_error == nullptr) return nullptr;
    }
    // The module gets a reference of its own; the one in engine_state stays.
    if (PyModule_AddObjectRef(module.get(), "FileError", engine_state.file_error) < 0) return nullptr;
    PyRef reasons = names_tuple(engine::REASON_NAMES);
    PyRef statistics = names_tuple(engine::STATISTIC_NAMES);
    // The length has to match the number of StageFailure values, which are taken as 0 to 4 in the
    // loop: a value added there would be left out of STAGE_MESSAGES until this number grows.
    std::array<const char*, 5> stage_names{};
    for (std::size_t i = 0; i < stage_names.size(); ++i)
        stage_names[i] = stage_failure_message(static_cast<StageFailure>(i));
    PyRef stage_messages = names_tuple(stage_names);
    if (!reasons || !statistics || !stage_messages) return nullptr;
    // The same list that factorise_of searches, so each name in FACTORISATION_BUILDS is one it
    // accepts.
    PyRef factorisation_builds = names_tuple(engine::factorisation_builds());
    if (!factorisation_builds ||
        PyModule_AddObjectRef(module.get(), "FACTORISATION_BUILDS", factorisation_builds.get()) < 0)
        return nullptr;
    if (PyModule_AddObjectRef(module.get(), "REASONS", reasons.get()) < 0 ||
        PyModule_AddObjectRef(module.get(), "STATISTICS", statistics.get()) < 0 ||
        PyModule_AddObjectRef(module.get(), "STAGE_MESSAGES", stage_messages.get()) < 0)
        return nullptr;
    // The import system receives the one reference; on the earlier returns the PyRef drops the
    // half-made module.
    return module.release();
}

}  // namespace

}  // namespace mutcontextor

// Single-phase initialisation, on purpose: NumPy's C API, which the module imports here, is
// loaded once per process and does not support subinterpreters, and FileError is one class for
// the process. Multi-phase initialisation would promise a module per interpreter that NumPy
// cannot keep.
PyMODINIT_FUNC PyInit__engine(void) {
    // The guard turns a C++ exception thrown during the import into a Python error, as for the
    // other entry points; initialise() returns null with an error set, which steal() makes an
    // empty PyRef.
    return mutcontextor::engine_boundary([] { return mutcontextor::PyRef::steal(mutcontextor::initialise()); });
}
