/*
 * Turns requests and replies into bytes and back, and carries packets with descriptors beside them
 * over a socket. A request is one flat packet: a fixed head copied as it lies in memory, then the
 * path, then the slab's numbers. A reply is a tagged stream: write_reply puts it into a Sink
 * through ReplyWriter, and read_reply takes it from a Source through ReplyReader in the same
 * order. The format is described nowhere but in those two walks, so a change to one needs the
 * matching change in the other. A failed read is remembered in the ReplyReader, and read_reply
 * then returns its message instead of the half-built reply.
 */
#include "data/hdf5_wire.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/checked.h"
#include "value/elem.h"
#include "value/space.h"
#include "value/store.h"

namespace glimmer::data::h5wire {

namespace {

// The request's fixed part, followed by the path's bytes.
struct RequestHead {
    // The head is copied whole with memcpy, so the order and widths of these fields are the wire
    // format. Two 32-bit and eight 64-bit fields make 72 bytes with no padding between them.
    uint32_t magic;
    uint32_t op;
    uint64_t seq, file, depth, first, count, allow, path_size, axes;
};

// Tags of the reply's parts.
enum class Tag : uint8_t {
    // These numbers go on the wire. Values and members draw on one numbering but are read in
    // different places: ReplyReader::value() takes Int, Real, Str, Array and Bulk, member() takes
    // the other four, and each refuses the other's tags.
    Int = 1,
    Real = 2,
    Str = 3,
    Array = 4,
    Field = 5,
    Group = 6,
    Small = 7,
    Refused = 8,
    Bulk = 9, // an array whose numbers are in the reply's second file
};

// Bounds the reader's replies keep: a fiber nests as deep as a datatype is described (and a
// little more), an array has as many axes as the library allows, a Vec is as wide as a
// datatype's array dimension may say.
constexpr int MAX_ELEM_DEPTH = 40;
// Checked before the vector of axis lengths is made, so a wild rank cannot ask for a huge
// allocation.
constexpr uint64_t MAX_RANK = 32;
constexpr uint64_t MAX_WIDTH = uint64_t(1) << 32;

// --- writing -----------------------------------------------------------------------------

struct ReplyWriter {
    // Sink::put returns nothing, so a failed write does not show here; a sink that can fail has to
    // keep that to itself.
    Sink& out;
    void u8(uint8_t v) { out.put(&v, 1); }
    void u64(uint64_t v) { out.put(&v, sizeof v); }
    void i64(int64_t v) { out.put(&v, sizeof v); }
    void f64(double v) { out.put(&v, sizeof v); }
    // The length goes first and no terminator follows, so a string may hold zero bytes.
    void str(std::string_view s) {
        u64(s.size());
        out.put(s.data(), s.size());
    }

    // Writes the kind as one byte, then what that kind needs to be rebuilt, going down into inner
    // fibers. A Vec of width 3 over Real is 10 bytes: kind, eight bytes of width, and the inner
    // kind.
    void elem(const Elem& e) {
        u8(static_cast<uint8_t>(e.kind()));
        switch (e.kind()) {
        case Elem::Kind::Vec:
            u64(e.width());
            elem(e.element());
            break;
        case Elem::Kind::Site:
            u64(e.width());
            break;
        case Elem::Kind::Mat:
            u64(e.rows());
            u64(e.cols());
            break;
        case Elem::Kind::Form:
            u64(e.degree());
            u64(e.dimension());
            break;
        case Elem::Kind::Metric:
            u64(e.dimension());
            break;
        case Elem::Kind::Product:
            u64(e.def().fields.size());
            for (const auto& [name, f] : e.def().fields) {
                str(name);
                elem(f);
            }
            break;
        // The kind byte alone is enough to rebuild these.
        case Elem::Kind::Real:
        case Elem::Kind::Int:
        case Elem::Kind::Bool:
        case Elem::Kind::Color:
        case Elem::Kind::Complex:
        case Elem::Kind::SO2:
        case Elem::Kind::SO3:
            break;
        }
    }

    void shape(const std::vector<uint64_t>& s) {
        u64(s.size());
        for (uint64_t x : s)
            u64(x);
    }

    void starts(const std::vector<int64_t>& start) {
        u64(start.size());
        for (int64_t s : start)
            i64(s);
    }

    // Follows the layout of an Array up to and including the count, then stops: the count is what
    // the reader compares with the second file.
    void bulk(const BulkArray& b) {
        u8(uint8_t(Tag::Bulk));
        elem(b.elem);
        shape(b.shape);
        starts(b.start);
        u64(b.count);
    }

    // The count written for an array is of doubles, not of sites, so the reader can tell the size
    // of the data before it looks at shape and fiber together.
    void value(const Value& v) {
        if (const int64_t* i = v.if_int()) {
            u8(uint8_t(Tag::Int));
            i64(*i);
        } else if (const double* x = v.if_real()) {
            u8(uint8_t(Tag::Real));
            f64(*x);
        } else if (const auto s = v.if_str()) {
            u8(uint8_t(Tag::Str));
            str(*s);
        } else if (const ArrayData* a = v.if_array()) {
            u8(uint8_t(Tag::Array));
            elem(a->elem);
            shape(a->shape);
            starts(a->start);
            u64(a->data.size());
            // An empty vector's data() may be null, so no put is made for it; the count of 0
            // already tells the reader that nothing follows.
            if (!a->data.empty())
                out.put(a->data.data(), a->data.size() * sizeof(double));
        } else {
            // The reader makes no other kind; an empty string stands in rather than a lie.
            u8(uint8_t(Tag::Str));
            str("");
        }
    }
};

// --- reading -----------------------------------------------------------------------------

// Every read is checked against what the reply still holds; the first failure is kept and
// every later read fails too.
struct ReplyReader {
    Source& in;
    // May be null, when the reply has no second file; array() then takes the number beside the
    // reply as 0.
    Numbers* bulk; // the numbers of a Bulk array, from the reply's second file
    std::optional<Msg> bad;

    // Returns false so that take() can fail in one statement. Only the first reason is stored,
    // since later ones would merely follow from it.
    bool fail(Msg why) {
        if (!bad)
            bad = std::move(why);
        return false;
    }
    bool take(void* out, size_t size) {
        if (bad)
            return false;
        // Comparing with remaining() first keeps Source::take's precondition, and tells a reply
        // that is too short from one whose bytes cannot be read.
        if (size > in.remaining())
            return fail("it ends early");
        if (size == 0) // an empty array's data: nothing to copy, perhaps nowhere to copy it
            return true;
        if (!in.take(out, size))
            return fail("it does not read");
        return true;
    }
    std::optional<uint8_t> u8() {
        uint8_t v;
        return take(&v, 1) ? std::optional(v) : std::nullopt;
    }
    std::optional<uint64_t> u64() {
        uint64_t v;
        return take(&v, sizeof v) ? std::optional(v) : std::nullopt;
    }
    std::optional<int64_t> i64() {
        int64_t v;
        return take(&v, sizeof v) ? std::optional(v) : std::nullopt;
    }
    std::optional<double> f64() {
        double v;
        return take(&v, sizeof v) ? std::optional(v) : std::nullopt;
    }
    // A count of items each at least `each` bytes long: no more than the reply can hold.
    std::optional<uint64_t> count(uint64_t each) {
        // Reading the count moves the source on, so remaining() below covers just the items.
        // Dividing rather than multiplying avoids overflow: with 80 bytes left and 8 for each
        // item, 10 passes and 11 fails, however large the count. Callers rely on this to size
        // their storage.
        auto n = u64();
        if (!n)
            return std::nullopt;
        if (*n > in.remaining() / each) {
            fail("it counts " + std::to_string(*n) + " items where it holds fewer bytes");
            return std::nullopt;
        }
        return n;
    }
    std::optional<std::string> str() {
        // The count is held to the bytes left, so the string made below is no longer than the
        // reply itself.
        auto n = count(1);
        if (!n)
            return std::nullopt;
        std::string s(*n, '\0');
        if (!take(s.data(), s.size()))
            return std::nullopt;
        return s;
    }
    // Zero is refused along with widths that are too large, so the callers in elem() need not test
    // for either.
    std::optional<uint64_t> width() {
        auto w = u64();
        if (w && (*w == 0 || *w > MAX_WIDTH)) {
            fail("a fiber of width " + std::to_string(*w));
            return std::nullopt;
        }
        return w;
    }

    // Rebuilds what ReplyWriter::elem wrote, by recursion. Callers start at depth 0 and each Vec
    // or Product goes one deeper, so depth 40 is still read and 41 is refused; this bounds the
    // stack that a hostile nesting could use.
    std::optional<Elem> elem(int depth) {
        if (depth > MAX_ELEM_DEPTH) {
            fail("its fibers nest too deep");
            return std::nullopt;
        }
        auto k = u8();
        if (!k)
            return std::nullopt;
        // Stays empty when a part of the fiber does not read. That read has already recorded its
        // reason, so the shared exit below just passes the absence on.
        std::optional<Elem> e;
        switch (static_cast<Elem::Kind>(*k)) {
        case Elem::Kind::Real:
            e = Elem::real();
            break;
        case Elem::Kind::Int:
            e = Elem::integer();
            break;
        case Elem::Kind::Bool:
            e = Elem::boolean();
            break;
        case Elem::Kind::Color:
            e = Elem::color();
            break;
        case Elem::Kind::Complex:
            e = Elem::complex();
            break;
        case Elem::Kind::SO2:
            e = Elem::so2();
            break;
        case Elem::Kind::SO3:
            e = Elem::so3();
            break;
        case Elem::Kind::Vec: {
            // Each step runs only if the one before it succeeded, which also fixes the order of
            // the reads: width first, then the inner fiber, as they were written.
            auto w = width();
            auto inner = w ? elem(depth + 1) : std::nullopt;
            if (inner)
                e = Elem::vec_of(std::move(*inner), *w);
            break;
        }
        case Elem::Kind::Site:
            if (auto w = width())
                e = Elem::site(*w);
            break;
        case Elem::Kind::Mat: {
            auto r = width();
            auto c = r ? width() : std::nullopt;
            if (c)
                e = Elem::mat(*r, *c);
            break;
        }
        case Elem::Kind::Form: {
            auto d = width();
            auto n = d ? width() : std::nullopt;
            if (n)
                e = Elem::form(*d, *n);
            break;
        }
        case Elem::Kind::Metric:
            if (auto n = width())
                e = Elem::metric(*n);
            break;
        case Elem::Kind::Product: {
            auto n = count(2); // a name's length and a fiber's kind at the least
            if (!n)
                return std::nullopt;
            // Refused here by name, as a count of 0 would pass the bound above and skip the loop.
            if (*n == 0) {
                fail("a product of no fields");
                return std::nullopt;
            }
            auto def = std::make_shared<ProductDef>();
            for (uint64_t i = 0; i < *n; ++i) {
                auto name = str();
                auto f = name ? elem(depth + 1) : std::nullopt;
                if (!f)
                    return std::nullopt;
                def->fields.emplace_back(std::move(*name), std::move(*f));
            }
            e = Elem::product(std::move(def));
            break;
        }
        default:
            fail("a fiber of kind " + std::to_string(*k));
            return std::nullopt;
        }
        if (!e)
            return std::nullopt;
        // Widths that pass one by one can still be too much together: a Mat of 2^32 by 2^32 would
        // have 2^64 components, one more than 64 bits can hold. Inner fibers come through here
        // too, before the outer one is built on them, and array() relies on it when it calls
        // dim().
        if (!e->checked_dim()) {
            fail("a fiber of more components than 64 bits count");
            return std::nullopt;
        }
        return e;
    }

    std::optional<std::vector<uint64_t>> shape() {
        // A rank of 0 is let through. member() refuses it for a field, while array() goes on with
        // it.
        auto rank = u64();
        if (!rank)
            return std::nullopt;
        if (*rank > MAX_RANK) {
            fail("an array of " + std::to_string(*rank) + " axes");
            return std::nullopt;
        }
        std::vector<uint64_t> s(*rank);
        for (uint64_t& x : s) {
            auto v = u64();
            if (!v)
                return std::nullopt;
            x = *v;
        }
        return s;
    }

    // Reads one tag and then the body that belongs to it. Each body records its own failure, so an
    // empty result here needs no further message.
    std::optional<Value> value() {
        auto tag = u8();
        if (!tag)
            return std::nullopt;
        switch (static_cast<Tag>(*tag)) {
        case Tag::Int:
            if (auto i = i64())
                return Value::integer(*i);
            return std::nullopt;
        case Tag::Real:
            if (auto x = f64())
                return Value::real(*x);
            return std::nullopt;
        case Tag::Str:
            if (auto s = str())
                return Value::str(std::move(*s));
            return std::nullopt;
        case Tag::Array:
            return array(false);
        case Tag::Bulk:
            return array(true);
        default:
            fail("a value of tag " + std::to_string(*tag));
            return std::nullopt;
        }
    }

    // An array whose numbers follow in the reply, or (`apart`) are the whole of `bulk`.
    std::optional<Value> array(bool apart) {
        // The parts are read in the order they were written: fiber, shape, starts, count, numbers.
        // A start takes 8 bytes, hence the bound given to count().
        auto e = elem(0);
        auto s = e ? shape() : std::nullopt;
        auto starts = s ? count(8) : std::nullopt;
        if (!starts)
            return std::nullopt;
        // Either no starts are given, or exactly one for each axis; two starts for three axes are
        // refused.
        if (*starts != 0 && *starts != s->size()) {
            fail("an array of " + std::to_string(s->size()) + " axes and " + std::to_string(*starts) + " starts");
            return std::nullopt;
        }
        std::vector<int64_t> start(*starts);
        for (int64_t& x : start) {
            auto v = i64();
            if (!v)
                return std::nullopt;
            x = *v;
        }
        // The numbers of a Bulk array are not in this reply, so its remaining bytes say nothing
        // about how many there may be. That count is held against the second file below instead.
        auto n = apart ? u64() : count(sizeof(double));
        if (!n)
            return std::nullopt;
        // The shape, the fiber and the data must agree before the data is read in.
        auto sites = ArrayData::site_count(*s);
        // The multiplication is checked because both factors come from the reply. A shape of 4 by
        // 5 with a fiber of 3 components needs 4 * 5 * 3 = 60 numbers, and any other count is
        // refused.
        auto comps = sites ? checked::mul<uint64_t>(*sites, e->dim()) : std::nullopt;
        if (!comps || *comps != *n) {
            fail("an array whose data does not fill its shape");
            return std::nullopt;
        }
        // With no second file this is 0, so a Bulk array that counts any numbers is refused. One
        // that counts none passes, and the test of *n before copy_into keeps the null pointer from
        // being used.
        const uint64_t beside = bulk ? bulk->count() : 0;
        if (apart && beside != *n) {
            fail("an array of " + std::to_string(*n) + " numbers beside " + std::to_string(beside));
            return std::nullopt;
        }
        // Storage is made only now, when the count is known to match both the shape and the place
        // the numbers come from. Moving this above the checks would let a false count choose the
        // size.
        Components data;
        data.resize(*n);
        if (apart) {
            if (*n && !bulk->copy_into(data)) {
                fail("its numbers do not read");
                return std::nullopt;
            }
        } else if (!take(data.data(), *n * sizeof(double))) {
            return std::nullopt;
        }
        // ArrayData::make has the last word on whether the parts fit together, and its refusal
        // becomes a malformed reply like any other.
        auto a = ArrayData::make(std::move(*s), std::move(*e), std::move(data), std::move(start));
        if (!a) {
            fail("an array whose shape and data do not agree");
            return std::nullopt;
        }
        return Value::array(std::move(*a));
    }

    // Reads what follows a member's name: a tag, then its body.
    std::optional<Member> member() {
        auto tag = u8();
        if (!tag)
            return std::nullopt;
        switch (static_cast<Tag>(*tag)) {
        case Tag::Field: {
            auto e = elem(0);
            auto s = e ? shape() : std::nullopt;
            if (!s)
                return std::nullopt;
            // shape() accepts a rank of 0, so a field without axes has to be stopped here.
            if (s->empty()) {
                fail("a field of no axes");
                return std::nullopt;
            }
            // Only the shape of a field's space is sent, so the space is rebuilt from that alone.
            return Member{Member::Field{std::move(*e), IndexSpace::with_shape(std::move(*s))}};
        }
        case Tag::Group: {
            // A key takes at least the 8 bytes of its length, which bounds the reserve below by
            // the size of the reply.
            auto n = count(sizeof(uint64_t));
            if (!n)
                return std::nullopt;
            std::vector<std::string> keys;
            keys.reserve(*n);
            for (uint64_t i = 0; i < *n; ++i) {
                auto k = str();
                if (!k)
                    return std::nullopt;
                keys.push_back(std::move(*k));
            }
            return Member{Member::Group{std::move(keys)}};
        }
        case Tag::Small:
            if (auto v = value())
                return Member{Member::Small{std::move(*v)}};
            return std::nullopt;
        case Tag::Refused:
            if (auto s = str())
                return Member{Member::Refused{std::move(*s)}};
            return std::nullopt;
        default:
            fail("a member of tag " + std::to_string(*tag));
            return std::nullopt;
        }
    }
};

} // namespace

// With a 72-byte head this is 72 + 32768 + 32 * 2 * 8 = 33352 bytes. decode_request accepts
// nothing longer, as it holds the path and the axes to the same limits.
size_t max_request_size() { return sizeof(RequestHead) + MAX_PATH + MAX_SLAB_AXES * 2 * sizeof(uint64_t); }

// Uses as many axes as both slab vectors have, so surplus entries in the longer one are dropped.
// The limits on path and axes are not tested here: a request beyond them is encoded, and then
// refused by decode_request.
std::vector<uint8_t> encode_request(const Request& r) {
    const size_t axes = std::min(r.slab_first.size(), r.slab_count.size());
    RequestHead head{MAGIC,   static_cast<uint32_t>(r.op), r.seq, r.file, r.depth, r.first, r.count,
                     r.allow, r.path.size(), axes};
    std::vector<uint8_t> out(sizeof head + r.path.size() + axes * 2 * sizeof(uint64_t));
    std::memcpy(out.data(), &head, sizeof head);
    std::memcpy(out.data() + sizeof head, r.path.data(), r.path.size());
    uint8_t* at = out.data() + sizeof head + r.path.size();
    // All the firsts go before all the counts, not in pairs: for 2 axes, bytes 0 to 15 are the
    // firsts and 16 to 31 the counts. Without axes the vectors' data() may be null, which memcpy
    // must not be given.
    if (axes) {
        std::memcpy(at, r.slab_first.data(), axes * sizeof(uint64_t));
        std::memcpy(at + axes * sizeof(uint64_t), r.slab_count.data(), axes * sizeof(uint64_t));
    }
    return out;
}

std::optional<Request> decode_request(std::span<const uint8_t> bytes) {
    RequestHead head;
    if (bytes.size() < sizeof head)
        return std::nullopt;
    // Copied out rather than read in place, since the bytes need not be aligned for 64-bit fields.
    std::memcpy(&head, bytes.data(), sizeof head);
    // The path size and the axes are bounded before they are added up, so the sum cannot wrap. It
    // must match the packet exactly: a path of 5 bytes with 2 axes needs 72 + 5 + 32 = 109 bytes,
    // and one byte more or less is refused. The copies below depend on this.
    if (head.magic != MAGIC || head.op < 1 || head.op > 7 || head.path_size > MAX_PATH ||
        head.axes > MAX_SLAB_AXES ||
        head.path_size + head.axes * 2 * sizeof(uint64_t) != bytes.size() - sizeof head)
        return std::nullopt;
    Request r;
    r.op = static_cast<Op>(head.op);
    r.depth = head.depth;
    r.first = head.first;
    r.count = head.count;
    r.allow = head.allow;
    r.seq = head.seq;
    r.file = head.file;
    r.path.assign(reinterpret_cast<const char*>(bytes.data() + sizeof head), head.path_size);
    const uint8_t* at = bytes.data() + sizeof head + head.path_size;
    r.slab_first.resize(head.axes);
    r.slab_count.resize(head.axes);
    if (head.axes) {
        std::memcpy(r.slab_first.data(), at, head.axes * sizeof(uint64_t));
        std::memcpy(r.slab_count.data(), at + head.axes * sizeof(uint64_t), head.axes * sizeof(uint64_t));
    }
    return r;
}

Packet receive_packet(int sock, std::span<uint8_t> buf) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for four descriptors, the same as in send_packet; the two have to change together. The
    // alignment is needed because the buffer is read through cmsghdr pointers.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // The flag sets close-on-exec as the descriptors arrive, leaving no moment in which
        // another thread's fork and exec could pass them on.
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    Packet p;
    p.size = n < 0 ? -1 : n;
    // MSG_TRUNC means the packet was longer than `buf`, MSG_CTRUNC that the control data did not
    // fit.
    p.truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    if (n < 0)
        return p;
    // Descriptors are gathered even from a packet that was cut short: they are already open in
    // this process, and would leak if the caller did not learn of them.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(0))
            for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int fd;
                // The control data may not be aligned for an int, so each descriptor is copied out
                // by bytes.
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                p.fds.push_back(fd);
            }
    return p;
}

bool send_packet(int sock, std::span<const uint8_t> bytes, std::span<const int> fds) {
    // iovec has no const form; sendmsg only reads from the buffer.
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    if (!fds.empty() && fds.size() <= 4) {
        msg.msg_control = control;
        // The buffer's length counts the padding after the data (CMSG_SPACE), while the header's
        // own length below does not (CMSG_LEN). The receiver works out the number of descriptors
        // from the latter.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    } else if (!fds.empty()) {
        // More than four would not fit `control`, so nothing is sent at all.
        return false;
    }
    while (true) {
        // Without MSG_NOSIGNAL, writing to a socket whose other end has closed could kill the
        // process with SIGPIPE; with it the call fails and this returns false. The caller's
        // descriptors stay open either way, since the receiver gets duplicates.
        ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return n == static_cast<ssize_t>(bytes.size());
    }
}

// Tests the length but neither the magic nor the op, so a packet that decode_request refuses can
// still be answered under the number it carries.
uint64_t request_seq(std::span<const uint8_t> bytes) {
    RequestHead head;
    if (bytes.size() < sizeof head)
        return 0;
    std::memcpy(&head, bytes.data(), sizeof head);
    return head.seq;
}

bool BytesSource::take(void* out, size_t size) {
    // at_ moves only after this test has passed, so it stays within the bytes and the subtraction
    // cannot wrap. A failed take leaves the position where it was.
    if (size > bytes_.size() - at_)
        return false;
    std::memcpy(out, bytes_.data() + at_, size);
    at_ += size;
    return true;
}

// If fstat fails or the file is empty, the size stays 0 and the first read of a reply reports that
// it ends early. The descriptor is borrowed: nothing here closes it.
FdSource::FdSource(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        size_ = static_cast<uint64_t>(st.st_size);
}

// pread leaves the descriptor's own file position alone and may return less than asked, hence the
// loop. Getting 0 bytes means that the file is now shorter than the size taken at the start, and
// counts as a failure.
bool FdSource::read_at(uint64_t offset, void* out, size_t size) {
    auto* p = static_cast<uint8_t*>(out);
    while (size > 0) {
        ssize_t got = ::pread(fd_, p, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

bool FdSource::take(void* out, size_t size) {
    constexpr size_t BUF = 1 << 16;
    if (size > size_ - at_)
        return false;
    // The buffer covers the file from buf_at_ for buf_.size() bytes, and a take that is not wholly
    // inside it cannot use it. With 65536 bytes buffered from 0, taking 8 at 65532 would end at
    // 65540, so the buffer is filled anew from 65532.
    if (at_ < buf_at_ || at_ + size > buf_at_ + buf_.size()) {
        // Large reads go straight to the destination. The buffer is left as it is, and stays valid
        // because it is tied to its own offset rather than to at_.
        if (size >= BUF) {
            if (!read_at(at_, out, size))
                return false;
            at_ += size;
            return true;
        }
        // Here `size` is below BUF and within what the file has left, so the new buffer is sure to
        // hold the whole request.
        buf_.resize(static_cast<size_t>(std::min<uint64_t>(BUF, size_ - at_)));
        buf_at_ = at_;
        if (!read_at(buf_at_, buf_.data(), buf_.size())) {
            // The buffer was resized before the read failed; emptying it keeps a later take from
            // handing out bytes that never came from the file.
            buf_.clear();
            return false;
        }
    }
    std::memcpy(out, buf_.data() + (at_ - buf_at_), size);
    at_ += size;
    return true;
}

void write_reply(const Reply& reply, Sink& out) {
    ReplyWriter w{out};
    // The magic is a 32-bit constant but goes out as 64 bits, and read_reply reads it back at that
    // width.
    w.u64(MAGIC);
    w.u8(static_cast<uint8_t>(reply.kind));
    switch (reply.kind) {
    case Reply::Kind::Members:
        w.u64(reply.members.size());
        for (const auto& [name, m] : reply.members) {
            w.str(name);
            if (const auto* f = std::get_if<Member::Field>(&m.v)) {
                w.u8(uint8_t(Tag::Field));
                w.elem(f->elem);
                w.shape(f->space.shape);
            } else if (const auto* g = std::get_if<Member::Group>(&m.v)) {
                w.u8(uint8_t(Tag::Group));
                w.u64(g->keys.size());
                for (const auto& k : g->keys)
                    w.str(k);
            } else if (const auto* s = std::get_if<Member::Small>(&m.v)) {
                w.u8(uint8_t(Tag::Small));
                w.value(s->value);
            } else {
                // Whatever is not one of the three kinds above must be Refused; std::get throws if
                // it is not.
                w.u8(uint8_t(Tag::Refused));
                w.str(std::get<Member::Refused>(m.v).reason);
            }
        }
        break;
    case Reply::Kind::Value:
        // When `bulk` is set it is written in place of `value`, which is then ignored.
        if (reply.bulk)
            w.bulk(*reply.bulk);
        else
            w.value(reply.value);
        break;
    // Both kinds carry just a message; the kind byte alone tells them apart.
    case Reply::Kind::Failed:
    case Reply::Kind::Unsettled:
        w.str(reply.message);
        break;
    case Reply::Kind::OverBudget:
    case Reply::Kind::NoMemory:
        w.u64(reply.bytes);
        break;
    }
}

Result<Reply, Msg> read_reply(Source& in, Numbers* bulk) {
    ReplyReader r{in, bulk, std::nullopt};
    Reply reply;
    auto magic = r.u64();
    // The kind is read before the magic is compared. If either read fails, `kind` is empty, the
    // reason is already in r.bad, and the body is skipped.
    auto kind = magic ? r.u8() : std::nullopt;
    if (kind && *magic != MAGIC)
        r.fail("it does not begin as a reply does");
    if (kind && !r.bad) {
        // The byte may be any number at this point; one that names no kind ends in the default
        // branch.
        reply.kind = static_cast<Reply::Kind>(*kind);
        switch (reply.kind) {
        case Reply::Kind::Members:
            // The smallest member is 17 bytes: 8 for the length of an empty name, 1 for the tag,
            // and 8 for a count or length. Bounding by 16 therefore refuses no good reply, yet
            // keeps the reserve in proportion to its size.
            if (auto n = r.count(2 * sizeof(uint64_t))) {
                reply.members.reserve(*n);
                for (uint64_t i = 0; i < *n; ++i) {
                    auto name = r.str();
                    auto m = name ? r.member() : std::nullopt;
                    // Leaving the loop is enough: the failure is in r.bad, so the members gathered
                    // so far are not returned.
                    if (!m)
                        break;
                    reply.members.emplace_back(std::move(*name), std::move(*m));
                }
            }
            break;
        case Reply::Kind::Value:
            if (auto v = r.value())
                reply.value = std::move(*v);
            break;
        case Reply::Kind::Failed:
        case Reply::Kind::Unsettled:
            if (auto s = r.str())
                reply.message = std::move(*s);
            break;
        case Reply::Kind::OverBudget:
        case Reply::Kind::NoMemory:
            if (auto b = r.u64())
                reply.bytes = *b;
            break;
        default:
            r.fail("a reply of kind " + std::to_string(*kind));
        }
    }
    // Bytes left over mean that the two sides disagree about the format, so the reply is refused
    // even though each part of it was read.
    if (!r.bad && in.remaining() != 0)
        r.fail("it runs on past its end");
    if (r.bad)
        return Msg("its reader's reply is malformed: " + *r.bad);
    return reply;
}

} // namespace glimmer::data::h5wire
