#include "h5read/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

#include "base/budget.h"
#include "base/checked.h"
#include "base/utf8.h"
#include "data/live.h"
#include "platform/settle.h"

namespace glimmer::h5read {

namespace {

// The deepest group a map is built for; a hard link back to an ancestor nests without end.
constexpr uint64_t MAX_DEPTH = 64;
// The most floats and stored bytes one read brings into memory. A dataset may claim far more
// elements than its file stores (unwritten chunks read as the fill value), so the claim is
// checked before anything is allocated; a range subscript reads a part of a larger one.
constexpr uint64_t MAX_COMPONENTS = uint64_t(1) << 30;
constexpr uint64_t MAX_BYTES = uint64_t(1) << 33;

std::string display(const std::string& at) { return at.empty() ? "/" : at; }

Msg in_dataset(const std::string& path, const std::string& rest) { return "dataset `" + path + "`: " + rest; }

// The element count of a shape, saturating for messages about shapes beyond 64 bits.
uint64_t element_count(const std::vector<uint64_t>& shape) {
    return ArrayData::site_count(shape).value_or(UINT64_MAX);
}

Msg too_large(const std::string& path, uint64_t elements) {
    return in_dataset(path, std::to_string(elements) +
                                " element(s), more than this reads at once — take a range of its rows");
}

// Whether `sites` sites of this fiber and datatype fit one read.
bool fits(uint64_t sites, const Elem& fiber, uint64_t site_bytes) {
    auto comps = checked::mul<uint64_t>(sites, fiber.dim());
    auto bytes = checked::mul<uint64_t>(sites, site_bytes);
    return comps && bytes && *comps <= MAX_COMPONENTS && *bytes <= MAX_BYTES;
}

// One stored number of type T, byte-reversed first when the file's order is big-endian.
template <typename T> double load_as(const uint8_t* p, bool swap) {
    using U = std::conditional_t<sizeof(T) == 1, uint8_t,
                                 std::conditional_t<sizeof(T) == 2, uint16_t,
                                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    U u;
    std::memcpy(&u, p, sizeof u);
    if constexpr (sizeof(U) == 2) {
        if (swap)
            u = __builtin_bswap16(u);
    } else if constexpr (sizeof(U) == 4) {
        if (swap)
            u = __builtin_bswap32(u);
    } else if constexpr (sizeof(U) == 8) {
        if (swap)
            u = __builtin_bswap64(u);
    }
    T x;
    std::memcpy(&x, &u, sizeof x);
    return static_cast<double>(x);
}

// Calls f with a typed reader of the scalar type t (a supported integer or float).
template <typename F> void with_reader(const h5::Type& t, F&& f) {
    if (t.cls == h5::Type::Class::Float) {
        if (t.size == 4)
            return f([](const uint8_t* p, bool s) { return load_as<float>(p, s); });
        return f([](const uint8_t* p, bool s) { return load_as<double>(p, s); });
    }
    switch (t.size) {
    case 1:
        if (t.is_signed)
            return f([](const uint8_t* p, bool s) { return load_as<int8_t>(p, s); });
        return f([](const uint8_t* p, bool s) { return load_as<uint8_t>(p, s); });
    case 2:
        if (t.is_signed)
            return f([](const uint8_t* p, bool s) { return load_as<int16_t>(p, s); });
        return f([](const uint8_t* p, bool s) { return load_as<uint16_t>(p, s); });
    case 4:
        if (t.is_signed)
            return f([](const uint8_t* p, bool s) { return load_as<int32_t>(p, s); });
        return f([](const uint8_t* p, bool s) { return load_as<uint32_t>(p, s); });
    default:
        if (t.is_signed)
            return f([](const uint8_t* p, bool s) { return load_as<int64_t>(p, s); });
        return f([](const uint8_t* p, bool s) { return load_as<uint64_t>(p, s); });
    }
}

// A scalar integer or float of a supported size: its float value, read from `p`.
double decode_scalar(const h5::Type& t, const uint8_t* p) {
    double v = 0;
    with_reader(t, [&](auto read) { v = read(p, t.big_endian); });
    return v;
}

bool scalar_size(const h5::Type& t) {
    if (t.cls == h5::Type::Class::Float)
        return t.size == 4 || t.size == 8;
    if (t.cls == h5::Type::Class::Integer)
        return t.size == 1 || t.size == 2 || t.size == 4 || t.size == 8;
    return false;
}

bool decode_into(const h5::Type& t, std::span<const uint8_t> bytes, Components& out) {
    switch (t.cls) {
    case h5::Type::Class::Integer:
    case h5::Type::Class::Float:
        if (!scalar_size(t) || bytes.size() < t.size)
            return false;
        out.push_back(decode_scalar(t, bytes.data()));
        return true;
    case h5::Type::Class::Compound:
        for (const auto& m : t.members) {
            if (m.offset > bytes.size() || !m.type || !decode_into(*m.type, bytes.subspan(m.offset), out))
                return false;
        }
        return true;
    case h5::Type::Class::Array: {
        if (!t.base)
            return false;
        std::span<const uint64_t> dims(t.dims);
        auto n = checked::product<uint64_t>(dims);
        if (!n)
            return false;
        uint64_t at = 0;
        for (uint64_t i = 0; i < *n; ++i) {
            if (at > bytes.size() || !decode_into(*t.base, bytes.subspan(at), out))
                return false;
            auto next = checked::add<uint64_t>(at, t.base->size);
            if (!next)
                return false;
            at = *next;
        }
        return true;
    }
    default:
        return false;
    }
}

// Decodes `sites` sites of `site` bytes each from the front of `raw` into `out`; the index of
// the first site that does not decode, or none.
std::optional<uint64_t> decode_sites(const h5::Type& t, std::span<const uint8_t> raw, uint64_t sites,
                                     Components& out) {
    uint64_t size = t.size;
    if (scalar_size(t)) {
        // One float per site: a tight loop without the per-site dispatch.
        uint64_t whole = std::min<uint64_t>(sites, size ? raw.size() / size : 0);
        size_t at = out.size();
        out.resize(at + whole);
        with_reader(t, [&](auto read) {
            const uint8_t* p = raw.data();
            double* o = out.data() + at;
            for (uint64_t i = 0; i < whole; ++i)
                o[i] = read(p + i * size, t.big_endian);
        });
        return whole < sites ? std::optional<uint64_t>(whole) : std::nullopt;
    }
    for (uint64_t i = 0; i < sites; ++i) {
        uint64_t at = i * size; // within the read's checked byte count
        if (at > raw.size())
            return i;
        if (!decode_site(t, raw.subspan(at, std::min<uint64_t>(size, raw.size() - at)), out))
            return i;
    }
    return std::nullopt;
}

// The member names of the group at `at`: its datasets, its subgroups and its refused links,
// as its own map lists them, sorted bytewise; none when it does not list.
std::vector<std::string> member_names(const h5::File& file, const std::string& at) {
    auto listing = file.list(at);
    if (!listing)
        return {};
    std::vector<std::string> names = std::move(listing->datasets);
    names.insert(names.end(), listing->groups.begin(), listing->groups.end());
    for (auto& [name, why] : listing->refused)
        names.push_back(std::move(name));
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

std::optional<Elem> fiber_of(const h5::Type& t) {
    switch (t.cls) {
    case h5::Type::Class::Integer:
        if (scalar_size(t))
            return Elem::integer();
        return std::nullopt;
    case h5::Type::Class::Float:
        if (scalar_size(t))
            return Elem::real();
        return std::nullopt;
    case h5::Type::Class::Compound: {
        if (t.members.empty())
            return std::nullopt;
        auto def = std::make_shared<ProductDef>();
        for (const auto& m : t.members) {
            auto f = m.type ? fiber_of(*m.type) : std::nullopt;
            if (!f)
                return std::nullopt;
            def->fields.emplace_back(m.name, std::move(*f));
        }
        return Elem::product(std::move(def));
    }
    case h5::Type::Class::Array: {
        if (t.dims.size() != 1 || t.dims[0] < 2 || t.dims[0] > 8 || !t.base)
            return std::nullopt;
        auto base = fiber_of(*t.base);
        if (!base || !(base->leaf().is(Elem::Kind::Real) || base->leaf().is(Elem::Kind::Complex)))
            return std::nullopt;
        return Elem::vec_of(std::move(*base), t.dims[0]);
    }
    default:
        return std::nullopt;
    }
}

bool decode_site(const h5::Type& type, std::span<const uint8_t> bytes, Components& out) {
    size_t before = out.size();
    if (decode_into(type, bytes, out))
        return true;
    out.resize(before);
    return false;
}

Result<Value, Msg> read_dataset(const h5::Dataset& dataset, const std::string& path) {
    auto type = dataset.type();
    if (!type)
        return in_dataset(path, type.error());
    auto shape = dataset.shape();
    if (!shape)
        return in_dataset(path, shape.error());
    auto fiber = fiber_of(*type);
    if (!fiber) {
        if (type->cls == h5::Type::Class::String) {
            if (!shape->empty())
                return in_dataset(path, "an array of " + std::to_string(element_count(*shape)) +
                                            " strings, where a scalar string is what this reads — no fiber "
                                            "holds a string array");
            auto strings = dataset.read_strings(1);
            if (!strings)
                return in_dataset(path, strings.error());
            if (strings->empty())
                return in_dataset(path, "a scalar string holding no string");
            return Value::str(utf8::lossy(strings->back()));
        }
        return in_dataset(path, "quarle states no fiber for a `" + type->name +
                                    "` datatype — the float widths are Real, the integer widths are Int, and a "
                                    "scalar string is a Str");
    }
    auto n = ArrayData::site_count(*shape);
    if (!n || !fits(*n, *fiber, type->size))
        return too_large(path, element_count(*shape));
    uint64_t comps = fiber->dim();
    Components values;
    if (comps == 1 && scalar_size(*type)) {
        auto read = dataset.read_f64(*n);
        if (!read)
            return in_dataset(path, read.error());
        values = std::move(*read);
    } else {
        auto raw = dataset.read_raw(*n * type->size);
        if (!raw)
            return in_dataset(path, raw.error());
        values.reserve(*n * comps);
        // The read may hold fewer sites than the shape; the count check below words that.
        uint64_t stored = type->size ? raw->size() / type->size : 0;
        if (auto bad = decode_sites(*type, *raw, stored, values))
            return in_dataset(path, "the stored bytes run out at element " + std::to_string(*bad) + " of " +
                                        std::to_string(*n));
    }
    if (values.size() != *n * comps) {
        // A dataspace of rank 0 that holds nothing is a null one, not a scalar: the dataset
        // was made without a value (h5py writes `Empty` so).
        const bool null_space = shape->empty() && values.empty();
        return in_dataset(path, std::to_string(values.size() / comps) + " element(s) where the shape asks for " +
                                    std::to_string(*n) + (null_space ? " — the dataset holds no dataspace" : ""));
    }
    auto array = ArrayData::make(std::move(*shape), std::move(*fiber), std::move(values));
    if (!array)
        return in_dataset(path, "its shape and data do not agree");
    return Value::array(std::move(*array));
}

Result<Members, Msg> describe_group(const h5::File& file, const std::string& at, uint64_t depth) {
    if (depth > MAX_DEPTH)
        return Msg("group `" + display(at) + "`: " + std::to_string(MAX_DEPTH) +
                   " groups deep, which is deeper than this reads —              a hard link back to an ancestor "
                   "is one way a file gets there");
    auto listing = file.list(at);
    if (!listing)
        return Msg("group `" + display(at) + "`: " + listing.error());

    std::vector<std::pair<std::string, Member>> members;
    members.reserve(listing->datasets.size() + listing->groups.size());
    for (const auto& name : listing->datasets) {
        std::string path = at + "/" + name;
        auto refused = [&](Msg why) { members.emplace_back(name, Member{Member::Refused{std::move(why)}}); };
        auto dataset = file.dataset(path);
        if (!dataset) {
            refused(in_dataset(path, "its own record does not read"));
            continue;
        }
        auto type = dataset->type();
        auto shape = dataset->shape();
        if (!type || !shape) {
            refused(in_dataset(path, "its own record does not read"));
            continue;
        }
        if (!shape->empty()) {
            if (auto fiber = fiber_of(*type)) {
                members.emplace_back(
                    name, Member{Member::Field{std::move(*fiber), IndexSpace::with_shape(std::move(*shape))}});
                continue;
            }
        }
        auto value = read_dataset(*dataset, path);
        if (value)
            members.emplace_back(name, Member{Member::Small{std::move(*value)}});
        else
            refused(std::move(value).error());
    }
    for (const auto& name : listing->groups)
        members.emplace_back(name, Member{Member::Group{member_names(file, at + "/" + name)}});
    for (auto& [name, why] : listing->refused)
        members.emplace_back(name, Member{Member::Refused{"link `" + at + "/" + name + "`: " + why}});

    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return members;
}

namespace {

using data::h5wire::Op;
using data::h5wire::Reply;

Reply failed(Msg message) {
    Reply r;
    r.kind = Reply::Kind::Failed;
    r.message = std::move(message);
    return r;
}

Reply value_reply(Value v) {
    Reply r;
    r.kind = Reply::Kind::Value;
    r.value = std::move(v);
    return r;
}

// Room for `n` numbers, refused first as the program would refuse their storage: over the
// asking evaluation's budget, the budget's refusal.
std::span<double> take_room(Bulk& bulk, uint64_t n) {
    if (n * sizeof(double) >= budget::COUNTED_FROM)
        budget::check(n * sizeof(double));
    return bulk.take(n);
}

// A plain number per site: read as 64-bit floats straight into the bulk room.
bool plain(const h5::Type& type, const Elem& fiber) { return fiber.dim() == 1 && scalar_size(type); }

// A whole dataset: a scalar or a fiberless one as `read_dataset` reads it, plain numbers into
// the bulk room.
Reply read_whole(const h5::File& file, const std::string& path, Bulk& bulk, Pace* pace) {
    auto dataset = file.dataset(path);
    if (!dataset)
        return failed(in_dataset(path, dataset.error()));
    auto type = dataset->type();
    auto shape = dataset->shape();
    std::optional<Elem> fiber = type ? fiber_of(*type) : std::nullopt;
    if (!type || !shape || !fiber || shape->empty() || !plain(*type, *fiber)) {
        if (pace && shape)
            pace->reading(element_count(*shape),
                          dataset->chunks(std::vector<uint64_t>(shape->size(), 0), *shape));
        auto value = read_dataset(*dataset, path);
        if (!value)
            return failed(std::move(value).error());
        return value_reply(std::move(*value));
    }
    auto n = ArrayData::site_count(*shape);
    if (!n || !fits(*n, *fiber, type->size))
        return failed(too_large(path, element_count(*shape)));
    if (pace)
        pace->reading(*n, dataset->chunks(std::vector<uint64_t>(shape->size(), 0), *shape));
    std::span<double> out = take_room(bulk, *n);
    if (auto read = dataset->read_f64_into(out); !read)
        return failed(in_dataset(path, read.error()));
    Reply r;
    r.kind = Reply::Kind::Value;
    r.bulk = data::h5wire::BulkArray{std::move(*fiber), std::move(*shape), {}, *n};
    return r;
}

// The box (first, count) of a dataset, one pair per axis; `rows` words its messages as rows of
// the leading axis, as a range subscript of rows reads them.
Reply read_box(const h5::File& file, const std::string& path, std::vector<uint64_t> first,
               std::vector<uint64_t> count, Bulk& bulk, Pace* pace) {
    auto dataset = file.dataset(path);
    if (!dataset)
        return failed(in_dataset(path, dataset.error()));
    auto type = dataset->type();
    if (!type)
        return failed(in_dataset(path, type.error()));
    auto shape = dataset->shape();
    if (!shape)
        return failed(in_dataset(path, shape.error()));
    auto fiber = fiber_of(*type);
    if (!fiber)
        return failed(in_dataset(path, "quarle states no fiber for its datatype"));
    if (shape->empty())
        return failed(in_dataset(path, "a scalar has no rows"));
    if (first.size() != shape->size() || count.size() != shape->size())
        return failed(in_dataset(path, "it has " + std::to_string(shape->size()) + " axes where the read names " +
                                           std::to_string(first.size())));
    auto sites = ArrayData::site_count(count);
    if (!sites || !fits(*sites, *fiber, type->size))
        return failed(too_large(path, sites.value_or(UINT64_MAX)));
    std::vector<int64_t> starts(first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        auto start = checked::narrow<int64_t>(first[i]);
        if (!start)
            return failed(in_dataset(path, "row " + std::to_string(first[i]) +
                                               " lies beyond the indexes an array holds"));
        starts[i] = *start;
    }
    // A box wholly inside the dataset is checked by the library's selection, in its words.
    if (pace) {
        bool inside = true;
        for (size_t i = 0; i < first.size(); ++i)
            inside = inside && first[i] <= (*shape)[i] && count[i] <= (*shape)[i] - first[i];
        pace->reading(*sites, inside ? dataset->chunks(first, count) : 0);
    }
    if (plain(*type, *fiber)) {
        std::span<double> out = take_room(bulk, *sites);
        if (auto read = dataset->read_slab_f64(first, count, out); !read)
            return failed(in_dataset(path, read.error()));
        // A box that ends beyond what an array's indexes hold is refused as the array would be.
        for (size_t i = 0; i < count.size(); ++i)
            if (count[i] > uint64_t(INT64_MAX) - first[i])
                return failed(in_dataset(path, "rows from " + std::to_string(first[0]) +
                                                   " lie beyond the indexes an array holds"));
        Reply r;
        r.kind = Reply::Kind::Value;
        r.bulk = data::h5wire::BulkArray{std::move(*fiber), std::move(count), std::move(starts), *sites};
        return r;
    }
    auto raw = dataset->read_slab_raw(first, count, *sites * type->size);
    if (!raw)
        return failed(in_dataset(path, raw.error()));
    Components values;
    values.reserve(*sites * fiber->dim());
    if (auto bad = decode_sites(*type, *raw, *sites, values)) {
        std::vector<uint64_t> rest(count.begin() + 1, count.end());
        uint64_t row = ArrayData::site_count(rest).value_or(0);
        return failed(in_dataset(path, "the stored bytes run out at row " + std::to_string(row ? *bad / row : 0) +
                                           " of " + std::to_string(count[0])));
    }
    auto array = ArrayData::make(std::move(count), std::move(*fiber), std::move(values), std::move(starts));
    if (!array)
        return failed(in_dataset(path, "rows from " + std::to_string(first[0]) +
                                           " lie beyond the indexes an array holds"));
    return value_reply(Value::array(std::move(*array)));
}

// Rows [first, first + count) along the leading axis, every other axis whole.
Reply read_rows(const h5::File& file, const std::string& path, uint64_t first, uint64_t count, Bulk& bulk,
                Pace* pace) {
    auto dataset = file.dataset(path);
    if (!dataset)
        return failed(in_dataset(path, dataset.error()));
    auto shape = dataset->shape();
    if (!shape)
        return failed(in_dataset(path, shape.error()));
    if (shape->empty())
        return read_box(file, path, {}, {}, bulk, pace); // refused there, in its words
    std::vector<uint64_t> firsts(shape->size(), 0), counts = *shape;
    firsts[0] = first;
    counts[0] = count;
    return read_box(file, path, std::move(firsts), std::move(counts), bulk, pace);
}

Msg open_failure(const data::h5wire::Request& request, const Msg& why) {
    if (request.op == Op::Map && request.depth == 0)
        return "an HDF5 file this does not read: " + why;
    if (request.op == Op::Map)
        return "group `" + display(request.path) + "`: " + why;
    return in_dataset(request.path, why);
}

Reply answer_with(const h5::File& file, const data::h5wire::Request& request, Bulk& bulk, Pace* pace) {
    switch (request.op) {
    case Op::Map: {
        if (pace)
            pace->listing(true);
        auto members = describe_group(file, request.path, request.depth);
        if (pace)
            pace->listing(false);
        if (!members)
            return failed(std::move(members).error());
        Reply r;
        r.kind = Reply::Kind::Members;
        r.members = std::move(*members);
        return r;
    }
    case Op::Read:
        return read_whole(file, request.path, bulk, pace);
    case Op::Rows:
        return read_rows(file, request.path, request.first, request.count, bulk, pace);
    case Op::Slab:
        return read_box(file, request.path, request.slab_first, request.slab_count, bulk, pace);
    case Op::Open:
    case Op::Adopt:
    case Op::Forget:
        break;
    }
    return failed("a request this reader does not know");
}

// The reply with the numbers of its bulk array, when the bulk holds them here, folded into its
// value: the reply then carries them itself.
Reply folded(Reply r, Bulk& bulk, const data::h5wire::Request& request) {
    Components* held = r.bulk ? bulk.held() : nullptr;
    if (!held)
        return r;
    auto array = ArrayData::make(std::move(r.bulk->shape), std::move(r.bulk->elem), std::move(*held),
                                 std::move(r.bulk->start));
    r.bulk.reset();
    if (!array)
        return failed(in_dataset(request.path, "its shape and data do not agree"));
    r.value = Value::array(std::move(*array));
    return r;
}

// Runs `answer` under the asking evaluation's memory budget, carried over: what it could not
// hold is refused here before it is read, in the budget's own words over there.
template <typename F> Reply within_budget(const data::h5wire::Request& request, F&& answer) {
    try {
        std::optional<budget::Scope> within;
        if (request.allow != UINT64_MAX)
            within.emplace(request.allow);
        return answer();
    } catch (const budget::Exceeded& e) {
        Reply reply;
        reply.kind = Reply::Kind::OverBudget;
        reply.bytes = e.bytes;
        return reply;
    } catch (const std::bad_alloc&) {
        Reply reply;
        reply.kind = Reply::Kind::NoMemory;
        return reply;
    }
}

} // namespace

namespace {

const char* const REPLACED = "the file changed while it was read (another file was put in its place, or it was "
                             "removed) — it is read again once it has settled";
const char* const LOCKED = "the file is being written (its writer holds it locked and wrote to it a moment ago) — "
                           "it is read again once it has settled";
const char* const MOVED = "the file changed while it was read (written, cut short or replaced in place) — it is "
                          "read again once it has settled";

// Whether the file was modified less than the quiet period before now: a writer that holds
// its lock may be in the middle of its work then, where one that has left the file alone for
// that long has flushed it and waits (a logger between two samples).
bool written_lately(const OpenFile::Stamp& s) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const auto ago = now - std::chrono::nanoseconds(s.mtime);
    // A time ahead of the clock (another machine's, over a network) counts as long ago.
    return ago >= std::chrono::nanoseconds(0) && ago < data::LIVE_QUIET_FOR;
}

// A failure that a read once the file has settled may not meet.
Reply unsettled(Msg message) {
    Reply r = failed(std::move(message));
    r.kind = Reply::Kind::Unsettled;
    return r;
}

} // namespace

std::optional<OpenFile::Stamp> OpenFile::stamp(bool with_lock) const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        return std::nullopt;
    Stamp s;
    s.locked = with_lock && settle::write_locked(st);
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.ctime = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return s;
}

Reply OpenFile::answer_once(const data::h5wire::Request& request, Bulk& bulk, Pace* pace) {
    auto now = stamp();
    if (!now)
        return failed(open_failure(request, "the file does not open"));
    // The file open here was whole when it was opened; while its bytes stand as they stood
    // then, a writer that has taken its lock since has changed nothing here, and the file is
    // read on. Otherwise it is closed before it is opened again (the library would share the
    // old one).
    if (file_ && !now->same_bytes(opened_))
        file_.reset();
    // What a writer holding its lock has put there a moment ago is not yet the file (its
    // records may still sit in the writer's memory): the library's own readers refuse it too.
    // Once the writer has left it alone for the quiet period it has flushed what it wrote,
    // and it is read; the stamps before and after the read tell whether it wrote meanwhile.
    if (!file_ && now->locked && written_lately(*now))
        return unsettled(open_failure(request, LOCKED));
    if (!file_) {
        // The descriptor's own file, whatever its path names now: the program checked nothing
        // that a second open by path could undo.
        auto file = h5::File::open("/proc/self/fd/" + std::to_string(fd_));
        if (!file) {
            // A file renamed over or removed since it was loaded has no name left, and the
            // library, which opens it through the descriptor's name, cannot follow it: that
            // is a change under the read, not a fault of the file.
            struct stat st {};
            if (::fstat(fd_, &st) == 0 && st.st_nlink == 0)
                return unsettled(open_failure(request, REPLACED));
            return failed(open_failure(request, file.error()));
        }
        file_ = std::move(*file);
        opened_ = *now;
    }
    return answer_with(*file_, request, bulk, pace);
}

void OpenFile::answer(const data::h5wire::Request& request, data::h5wire::Sink& out, Bulk& bulk, Pace* pace) {
    Reply reply = within_budget(request, [&] {
        for (int attempt = 0;; ++attempt) {
            Reply r = answer_once(request, bulk, pace);
            auto after = stamp();
            if (file_ && after && after->same_bytes(opened_))
                return folded(std::move(r), bulk, request);
            if (!file_) // it did not open: its own failure says why
                return r;
            file_.reset();
            if (after && after->locked)
                return unsettled(open_failure(request, LOCKED));
            if (attempt == 1)
                return unsettled(open_failure(request, MOVED));
        }
    });
    data::h5wire::write_reply(reply, out);
}

void answer(int fd, const data::h5wire::Request& request, data::h5wire::Sink& out) {
    VectorBulk bulk;
    // Every number goes into the reply itself: the bulk is folded back into the value.
    Reply reply = within_budget(request, [&] {
        auto opened = h5::File::open("/proc/self/fd/" + std::to_string(fd));
        if (!opened)
            return failed(open_failure(request, opened.error()));
        return folded(answer_with(**opened, request, bulk, nullptr), bulk, request);
    });
    data::h5wire::write_reply(reply, out);
}

} // namespace glimmer::h5read
