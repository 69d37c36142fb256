#include "h5read/h5.h"

#include <hdf5.h>

#include <cstring>
#include <mutex>

#include "base/checked.h"

namespace glimmer::h5 {

namespace {

// Every call into the library runs under this lock. It is recursive because a handle may
// be closed while a reader already holds it (a Dataset ending inside a read).
std::recursive_mutex& library_lock() {
    static std::recursive_mutex mu;
    return mu;
}

// Holds the library lock for a scope and makes sure the library is set up first.
class Locked {
public:
    Locked() : hold_(library_lock()) {
        // Errors come back as messages; the library must not print them itself. Its printing
        // is a setting of each thread (in a library built thread-safe), so every thread that
        // calls in turns it off for itself first.
        thread_local const bool quiet = [] {
            H5open();
            H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
            return true;
        }();
        (void)quiet;
    }

private:
    std::lock_guard<std::recursive_mutex> hold_;
};

// An identifier closed with its own closer at the end of the scope (under the lock that the
// scope holds).
class Id {
public:
    using Closer = herr_t (*)(hid_t);
    Id(hid_t id, Closer close) : id_(id), close_(close) {}
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    ~Id() {
        if (id_ >= 0)
            close_(id_);
    }
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }

private:
    hid_t id_;
    Closer close_;
};

struct Walk {
    std::string outer;
    std::string inner;
};

herr_t walk_error(unsigned n, const H5E_error2_t* err, void* data) {
    auto* w = static_cast<Walk*>(data);
    const char* desc = err && err->desc ? err->desc : "";
    if (n == 0)
        w->outer = desc;
    // Below a missing filter lies the library's search for a plugin that provides it: the
    // missing filter is the cause worth telling.
    else if (err && err->func_name && std::strncmp(err->func_name, "H5PL", 4) == 0)
        return 0;
    w->inner = desc;
    return 0;
}

// Why the last open the process refused was refused, until a failure tells it.
std::optional<std::string>& refused_open() {
    static std::optional<std::string> why;
    return why;
}

std::optional<std::string> take_refused() {
    std::optional<std::string> why;
    std::swap(why, refused_open());
    return why;
}

// The library's account of its last failure, from the call that failed down to where it
// was found, and the stack cleared for the next call. `fallback` words a failure that left
// no account.
std::string failure(std::string_view fallback) {
    if (auto why = take_refused()) {
        H5Eclear2(H5E_DEFAULT);
        return *why;
    }
    Walk w;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, walk_error, &w);
    H5Eclear2(H5E_DEFAULT);
    if (w.outer.empty())
        return std::string(fallback);
    if (w.inner.empty() || w.inner == w.outer)
        return w.outer;
    return w.outer + ": " + w.inner;
}

// Nested compound and array types deeper than this are described as Other: no fiber nests
// that far, and describing stays bounded whatever the file says.
constexpr int TYPE_DEPTH = 32;

std::string sized_name(const char* kind, uint64_t bytes) {
    auto bits = checked::mul<uint64_t>(bytes, 8);
    return std::string(kind) + (bits ? std::to_string(*bits) : "?");
}

Type describe(hid_t tid, int depth) {
    Type t;
    t.size = H5Tget_size(tid);
    H5T_class_t cls = H5Tget_class(tid);
    switch (cls) {
    case H5T_INTEGER:
        t.cls = Type::Class::Integer;
        t.big_endian = H5Tget_order(tid) == H5T_ORDER_BE;
        t.is_signed = H5Tget_sign(tid) == H5T_SGN_2;
        t.name = sized_name(t.is_signed ? "int" : "uint", t.size);
        break;
    case H5T_FLOAT:
        t.cls = Type::Class::Float;
        t.big_endian = H5Tget_order(tid) == H5T_ORDER_BE;
        t.name = sized_name("float", t.size);
        break;
    case H5T_STRING:
        t.cls = Type::Class::String;
        t.name = "string";
        break;
    case H5T_COMPOUND: {
        t.name = "compound";
        if (depth >= TYPE_DEPTH)
            break;
        int n = H5Tget_nmembers(tid);
        if (n < 0)
            break;
        t.cls = Type::Class::Compound;
        for (int i = 0; i < n; ++i) {
            Type::Field f;
            if (char* name = H5Tget_member_name(tid, static_cast<unsigned>(i))) {
                f.name = name;
                H5free_memory(name);
            }
            f.offset = H5Tget_member_offset(tid, static_cast<unsigned>(i));
            Id member(H5Tget_member_type(tid, static_cast<unsigned>(i)), H5Tclose);
            Type mt;
            if (member.ok())
                mt = describe(member.get(), depth + 1);
            f.type = std::make_shared<const Type>(std::move(mt));
            t.members.push_back(std::move(f));
        }
        break;
    }
    case H5T_ARRAY: {
        t.name = "array";
        if (depth >= TYPE_DEPTH)
            break;
        int rank = H5Tget_array_ndims(tid);
        if (rank < 0 || rank > H5S_MAX_RANK)
            break;
        hsize_t dims[H5S_MAX_RANK];
        if (H5Tget_array_dims2(tid, dims) < 0)
            break;
        Id base(H5Tget_super(tid), H5Tclose);
        if (!base.ok())
            break;
        t.cls = Type::Class::Array;
        t.dims.assign(dims, dims + rank);
        t.base = std::make_shared<const Type>(describe(base.get(), depth + 1));
        break;
    }
    case H5T_ENUM:
        t.name = "enum";
        break;
    case H5T_BITFIELD:
        t.name = "bitfield";
        break;
    case H5T_OPAQUE:
        t.name = "opaque";
        break;
    case H5T_REFERENCE:
        t.name = "reference";
        break;
    case H5T_VLEN:
        t.name = "variable-length sequence";
        break;
    case H5T_TIME:
        t.name = "time";
        break;
    default:
        t.name = "unknown";
        break;
    }
    H5Eclear2(H5E_DEFAULT);
    return t;
}

// The element count of a dataspace; a null dataspace holds none.
Result<uint64_t, Msg> point_count(hid_t space) {
    hssize_t n = H5Sget_simple_extent_npoints(space);
    if (n < 0)
        return Msg(failure("its dataspace does not read"));
    return static_cast<uint64_t>(n);
}

// Fills `count` elements of the memory type `type` at `out` with the dataset's fill value in
// that type, or with zeros when the writer set none, unless every part of the dataset has
// storage in the file. The library leaves the parts of a read that have no storage (chunks
// never written, a dataset never written at all) untouched whenever the fill time is "never",
// and also when no fill value of the writer's own is set: without this a read would hand on
// whatever the buffer held before. Under the caller's lock.
void prefill(hid_t dataset, hid_t type, void* out, uint64_t count) {
    H5D_space_status_t space = H5D_SPACE_STATUS_ERROR;
    if (H5Dget_space_status(dataset, &space) >= 0 && space == H5D_SPACE_STATUS_ALLOCATED)
        return;
    H5Eclear2(H5E_DEFAULT);
    const size_t size = H5Tget_size(type);
    auto* bytes = static_cast<unsigned char*>(out);
    std::vector<unsigned char> fill(size, 0);
    Id dcpl(H5Dget_create_plist(dataset), H5Pclose);
    H5D_fill_value_t status = H5D_FILL_VALUE_UNDEFINED;
    bool own = size > 0 && dcpl.ok() && H5Pfill_value_defined(dcpl.get(), &status) >= 0 &&
               status == H5D_FILL_VALUE_USER_DEFINED && H5Pget_fill_value(dcpl.get(), type, fill.data()) >= 0;
    H5Eclear2(H5E_DEFAULT);
    if (!own) {
        std::memset(out, 0, count * size);
        return;
    }
    for (uint64_t i = 0; i < count; ++i)
        std::memcpy(bytes + i * size, fill.data(), size);
}

} // namespace

void prepare() { Locked lock; }

void note_refused_open(std::string why) { refused_open() = std::move(why); }

// --- File -----------------------------------------------------------------------------

Result<std::shared_ptr<const File>, Msg> File::open(const std::string& path) {
    Locked lock;
    Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    if (!fapl.ok())
        return Msg(failure("no file access settings"));
    H5Pset_file_locking(fapl.get(), false, true);
    hid_t id = H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.get());
    if (id < 0)
        return Msg(failure("the file does not open"));
    return std::shared_ptr<const File>(new File(path, id));
}

File::~File() {
    Locked lock;
    H5Fclose(id_);
}

namespace {

herr_t list_member(hid_t group, const char* name, const H5L_info_t*, void* data) {
    auto* out = static_cast<Listing*>(data);
    H5O_info_t info;
    if (H5Oget_info_by_name2(group, name, &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
        // A dangling link names nothing to read; one to what is not a file is said to be so.
        H5Eclear2(H5E_DEFAULT);
        if (auto why = take_refused())
            out->refused.emplace_back(name, std::move(*why));
        return 0;
    }
    if (info.type == H5O_TYPE_GROUP)
        out->groups.emplace_back(name);
    else if (info.type == H5O_TYPE_DATASET)
        out->datasets.emplace_back(name);
    return 0;
}

} // namespace

Result<Listing, Msg> File::list(const std::string& group) const {
    Locked lock;
    Id g(H5Gopen2(id_, group.empty() ? "/" : group.c_str(), H5P_DEFAULT), H5Gclose);
    if (!g.ok())
        return Msg(failure("the group does not open"));
    Listing out;
    hsize_t index = 0;
    if (H5Literate(g.get(), H5_INDEX_NAME, H5_ITER_INC, &index, list_member, &out) < 0)
        return Msg(failure("the group's members do not list"));
    return out;
}

Result<Dataset, Msg> File::dataset(const std::string& path) const {
    Locked lock;
    hid_t id = H5Dopen2(id_, path.c_str(), H5P_DEFAULT);
    if (id < 0)
        return Msg(failure("the dataset does not open"));
    return Dataset(shared_from_this(), id);
}

// --- Dataset --------------------------------------------------------------------------

Dataset::Dataset(Dataset&& o) noexcept : file_(std::move(o.file_)), id_(o.id_) { o.id_ = -1; }

Dataset::~Dataset() {
    if (id_ < 0)
        return;
    Locked lock;
    H5Dclose(id_);
}

Result<Type, Msg> Dataset::type() const {
    Locked lock;
    Id t(H5Dget_type(id_), H5Tclose);
    if (!t.ok())
        return Msg(failure("its datatype does not read"));
    return describe(t.get(), 0);
}

Result<std::vector<uint64_t>, Msg> Dataset::shape() const {
    Locked lock;
    Id space(H5Dget_space(id_), H5Sclose);
    if (!space.ok())
        return Msg(failure("its dataspace does not read"));
    int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0 || rank > H5S_MAX_RANK)
        return Msg(failure("its dataspace does not read"));
    hsize_t dims[H5S_MAX_RANK];
    if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0)
        return Msg(failure("its dataspace does not read"));
    return std::vector<uint64_t>(dims, dims + rank);
}

Result<Components, Msg> Dataset::read_f64(uint64_t count) const {
    Locked lock;
    Id space(H5Dget_space(id_), H5Sclose);
    if (!space.ok())
        return Msg(failure("its dataspace does not read"));
    auto n = point_count(space.get());
    if (!n)
        return std::move(n).error();
    if (*n > count)
        return Msg("it holds more elements than its shape states");
    Components out(*n);
    if (*n == 0)
        return out;
    prefill(id_, H5T_NATIVE_DOUBLE, out.data(), *n);
    if (H5Dread(id_, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
        return Msg(failure("its data does not read"));
    return out;
}

Result<std::vector<uint8_t>, Msg> Dataset::read_raw(uint64_t bytes) const {
    Locked lock;
    Id ftype(H5Dget_type(id_), H5Tclose);
    Id space(H5Dget_space(id_), H5Sclose);
    if (!ftype.ok() || !space.ok())
        return Msg(failure("its record does not read"));
    auto n = point_count(space.get());
    if (!n)
        return std::move(n).error();
    auto stored = checked::mul<uint64_t>(*n, H5Tget_size(ftype.get()));
    if (!stored || *stored > bytes)
        return Msg("it holds more bytes than its shape and datatype state");
    std::vector<uint8_t> out(*stored);
    if (*stored == 0)
        return out;
    // Read in the file's own type: the bytes arrive exactly as stored.
    prefill(id_, ftype.get(), out.data(), *n);
    if (H5Dread(id_, ftype.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
        return Msg(failure("its data does not read"));
    return out;
}

namespace {

// A box of a dataset: per axis its first site and its number of sites, selected in the
// file's dataspace `fspace`, with its element count.
struct Slab {
    int rank = 0;
    hsize_t extent[H5S_MAX_RANK] = {};
    uint64_t sites = 0;
};

// Selects the box (first, count) of the dataspace `fspace`, one pair per axis, every box
// inside the dataspace. Under the caller's lock.
Result<Slab, Msg> select_slab(hid_t fspace, std::span<const uint64_t> first, std::span<const uint64_t> count) {
    Slab slab;
    slab.rank = H5Sget_simple_extent_ndims(fspace);
    if (slab.rank < 1 || slab.rank > H5S_MAX_RANK)
        return Msg("it has no rows to read");
    if (first.size() != size_t(slab.rank) || count.size() != size_t(slab.rank))
        return Msg("it has " + std::to_string(slab.rank) + " axes where the read names " +
                   std::to_string(first.size()));
    hsize_t dims[H5S_MAX_RANK];
    if (H5Sget_simple_extent_dims(fspace, dims, nullptr) < 0)
        return Msg(failure("its dataspace does not read"));
    hsize_t start[H5S_MAX_RANK] = {};
    slab.sites = 1;
    for (int i = 0; i < slab.rank; ++i) {
        auto end = checked::add<uint64_t>(first[i], count[i]);
        if (!end || *end > dims[i]) {
            if (i == 0)
                return Msg("rows " + std::to_string(first[0]) + " to " + std::to_string(first[0] + count[0] - 1) +
                           " are not all among its " + std::to_string(dims[0]) + " rows");
            return Msg("sites " + std::to_string(first[i]) + " to " + std::to_string(first[i] + count[i] - 1) +
                       " of axis " + std::to_string(i) + " are not all among its " + std::to_string(dims[i]));
        }
        start[i] = first[i];
        slab.extent[i] = count[i];
        auto next = checked::mul<uint64_t>(slab.sites, count[i]);
        if (!next)
            return Msg("its rows hold more bytes than one read takes");
        slab.sites = *next;
    }
    // Only this box is selected, so the library reads only its part of the file.
    if (slab.sites > 0 && H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start, nullptr, slab.extent, nullptr) < 0)
        return Msg(failure("its rows do not select"));
    return slab;
}

// Reads the selected box of `fspace` in the memory type `mtype` into `out`, which holds
// exactly its elements. Under the caller's lock.
Status<Msg> read_selected(hid_t dataset, hid_t mtype, hid_t fspace, const Slab& slab, void* out) {
    if (slab.sites == 0)
        return Unit{};
    Id mspace(H5Screate_simple(slab.rank, slab.extent, nullptr), H5Sclose);
    if (!mspace.ok())
        return Msg(failure("its rows do not select"));
    prefill(dataset, mtype, out, slab.sites);
    if (H5Dread(dataset, mtype, mspace.get(), fspace, H5P_DEFAULT, out) < 0)
        return Msg(failure("its rows do not read"));
    return Unit{};
}

} // namespace

Result<std::vector<uint8_t>, Msg> Dataset::read_slab_raw(std::span<const uint64_t> first,
                                                         std::span<const uint64_t> count, uint64_t bytes) const {
    Locked lock;
    Id ftype(H5Dget_type(id_), H5Tclose);
    Id fspace(H5Dget_space(id_), H5Sclose);
    if (!ftype.ok() || !fspace.ok())
        return Msg(failure("its record does not read"));
    auto slab = select_slab(fspace.get(), first, count);
    if (!slab)
        return std::move(slab).error();
    auto stored = checked::mul<uint64_t>(slab->sites, H5Tget_size(ftype.get()));
    if (!stored || *stored > bytes)
        return Msg("its rows hold more bytes than one read takes");
    std::vector<uint8_t> out(*stored);
    if (auto read = read_selected(id_, ftype.get(), fspace.get(), *slab, out.data()); !read)
        return std::move(read).error();
    return out;
}

Status<Msg> Dataset::read_slab_f64(std::span<const uint64_t> first, std::span<const uint64_t> count,
                                   std::span<double> out) const {
    Locked lock;
    Id fspace(H5Dget_space(id_), H5Sclose);
    if (!fspace.ok())
        return Msg(failure("its record does not read"));
    auto slab = select_slab(fspace.get(), first, count);
    if (!slab)
        return std::move(slab).error();
    if (slab->sites != out.size())
        return Msg("its rows hold " + std::to_string(slab->sites) + " element(s) where " +
                   std::to_string(out.size()) + " were expected");
    // Float64 data is read as it stands into `out`; other numbers are converted there.
    return read_selected(id_, H5T_NATIVE_DOUBLE, fspace.get(), *slab, out.data());
}

Status<Msg> Dataset::read_f64_into(std::span<double> out) const {
    Locked lock;
    Id space(H5Dget_space(id_), H5Sclose);
    if (!space.ok())
        return Msg(failure("its dataspace does not read"));
    auto n = point_count(space.get());
    if (!n)
        return std::move(n).error();
    if (*n != out.size())
        return Msg("it holds " + std::to_string(*n) + " element(s) where its shape states " +
                   std::to_string(out.size()));
    if (*n == 0)
        return Unit{};
    prefill(id_, H5T_NATIVE_DOUBLE, out.data(), *n);
    if (H5Dread(id_, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
        return Msg(failure("its data does not read"));
    return Unit{};
}

uint64_t Dataset::chunks(std::span<const uint64_t> first, std::span<const uint64_t> count) const {
    Locked lock;
    Id dcpl(H5Dget_create_plist(id_), H5Pclose);
    uint64_t n = 1;
    if (dcpl.ok() && H5Pget_layout(dcpl.get()) == H5D_CHUNKED) {
        hsize_t chunk[H5S_MAX_RANK];
        int rank = H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, chunk);
        if (rank < 0 || size_t(rank) != first.size() || first.size() != count.size()) {
            H5Eclear2(H5E_DEFAULT);
            return 1;
        }
        for (int i = 0; i < rank; ++i) {
            if (chunk[i] == 0 || count[i] == 0)
                return 0;
            uint64_t from = first[i] / chunk[i];
            uint64_t to = (first[i] + (count[i] - 1)) / chunk[i]; // the selection was checked in range
            n = checked::mul<uint64_t>(n, to - from + 1).value_or(UINT64_MAX);
        }
    }
    H5Eclear2(H5E_DEFAULT);
    return n;
}

Result<std::vector<std::string>, Msg> Dataset::read_strings(uint64_t count) const {
    Locked lock;
    Id ftype(H5Dget_type(id_), H5Tclose);
    Id space(H5Dget_space(id_), H5Sclose);
    if (!ftype.ok() || !space.ok())
        return Msg(failure("its record does not read"));
    if (H5Tget_class(ftype.get()) != H5T_STRING)
        return Msg("it does not hold strings");
    auto n = point_count(space.get());
    if (!n)
        return std::move(n).error();
    if (*n > count)
        return Msg("it holds more strings than its shape states");
    std::vector<std::string> out;
    if (*n == 0)
        return out;
    if (H5Tis_variable_str(ftype.get()) > 0) {
        Id mtype(H5Tcopy(H5T_C_S1), H5Tclose);
        if (!mtype.ok() || H5Tset_size(mtype.get(), H5T_VARIABLE) < 0 ||
            H5Tset_cset(mtype.get(), H5Tget_cset(ftype.get())) < 0)
            return Msg(failure("its strings do not read"));
        std::vector<char*> ptrs(*n, nullptr);
        if (H5Dread(id_, mtype.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data()) < 0)
            return Msg(failure("its strings do not read"));
        for (char* p : ptrs)
            out.emplace_back(p ? p : "");
        H5Dvlen_reclaim(mtype.get(), space.get(), H5P_DEFAULT, ptrs.data());
        return out;
    }
    size_t size = H5Tget_size(ftype.get());
    auto bytes = checked::mul<uint64_t>(*n, size);
    if (!bytes || size == 0)
        return Msg("its strings hold no bytes");
    std::vector<char> raw(*bytes);
    if (H5Dread(id_, ftype.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()) < 0)
        return Msg(failure("its strings do not read"));
    bool space_padded = H5Tget_strpad(ftype.get()) == H5T_STR_SPACEPAD;
    for (uint64_t i = 0; i < *n; ++i) {
        std::string_view s(raw.data() + i * size, size);
        s = s.substr(0, s.find('\0'));
        if (space_padded)
            while (!s.empty() && s.back() == ' ')
                s.remove_suffix(1);
        out.emplace_back(s);
    }
    return out;
}

} // namespace glimmer::h5
