/*
 * Turns the groups and datasets of an HDF5 file into lazy maps by sending requests to the file's
 * reader and converting its replies. group_map lists one group and builds a deferred map whose
 * source is an H5Group. A later touch of a member enters that source through `guarded`, and goes
 * on either to a dataset request or, for a subgroup, to group_map again one level deeper. Every
 * source holds the same H5File, so the descriptor stays open as long as one of them lives.
 */
#include "data/hdf5.h"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "base/budget.h"
#include "data/hdf5_proc.h"
#include "data/hdf5_wire.h"

namespace glimmer::data {

namespace {

using h5wire::Reply;
using h5wire::Request;

std::string display(const std::string& at) { return at.empty() ? "/" : at; }

// With an empty `rest` this is the bare prefix that `ask` and `value_of` put before their own
// messages.
Msg in_dataset(const std::string& path, const std::string& rest) { return "dataset `" + path + "`: " + rest; }

// The reader's reply to `request`, with `what` before a failure of the reader itself. Values
// the reader could not hold, or that pass the budget, end here as they would have had they
// been allocated here: as the caller's bad_alloc or budget::Exceeded.
Result<Reply, Msg> ask(const H5File& file, const Request& request, const std::string& what) {
    auto reply = file.reader().ask(request);
    if (!reply)
        return Msg(what + reply.error());
    if (reply->kind == Reply::Kind::OverBudget)
        throw budget::Exceeded(reply->bytes);
    if (reply->kind == Reply::Kind::NoMemory)
        throw std::bad_alloc();
    // Failed and Unsettled replies count as answers here and are returned as successes; value_of
    // and group_map turn them into errors carrying the reader's own message, without `what`.
    return reply;
}

// A dataset's value or rows from the reply.
MapRead value_of(Result<Reply, Msg> reply, const std::string& what) {
    if (!reply)
        return std::move(reply).error();
    // A lazy read has no flag to report an unsettled file through, so it ends as a plain failure
    // with its message.
    if (reply->kind == Reply::Kind::Failed || reply->kind == Reply::Kind::Unsettled)
        return std::move(reply->message);
    if (reply->kind != Reply::Kind::Value)
        return Msg(what + "its reader answered with another kind of reply");
    return std::move(reply->value);
}

// A member's read, with a claim the machine cannot hold (yet under the read limits) answered
// as the member's failure rather than ending the program.
template <typename F> MapRead guarded(const std::string& path, F&& read) {
    // Only the two exceptions `ask` raises on purpose, or a real allocation failure here, become
    // messages; an error already inside the MapRead passes through unchanged.
    try {
        return read();
    } catch (const budget::Exceeded& e) {
        return in_dataset(path, budget::exhausted(e));
    } catch (const std::bad_alloc&) {
        return in_dataset(path, "larger than the memory there is to hold it — take a range of its rows");
    }
}

} // namespace

Result<Value, Msg> group_map(const std::shared_ptr<const H5File>& file, const std::string& at, uint64_t depth,
                             bool* unsettled) {
    const std::string what =
        depth == 0 && at.empty() ? "an HDF5 file this does not read: " : "group `" + display(at) + "`: ";
    Request request;
    request.op = h5wire::Op::Map;
    request.path = at;
    request.depth = depth;
    auto reply = ask(*file, std::move(request), what);
    if (!reply)
        return std::move(reply).error();
    // The flag is only ever set, not cleared, so the caller must start it at false.
    if (reply->kind == Reply::Kind::Unsettled && unsettled)
        *unsettled = true;
    if (reply->kind == Reply::Kind::Failed || reply->kind == Reply::Kind::Unsettled)
        return std::move(reply->message);
    if (reply->kind != Reply::Kind::Members)
        return Msg(what + "its reader answered with another kind of reply");
    std::vector<std::pair<std::string, Member>> members = std::move(reply->members);
    std::vector<std::string> subgroups;
    // The names are copied out before `members` is moved into the map below; with them H5Group can
    // tell a subgroup from a dataset by its key alone.
    for (const auto& [name, what_it_is] : members)
        if (std::holds_alternative<Member::Group>(what_it_is.v))
            subgroups.push_back(name);
    // Sorted as the reader sorts them; kept sorted here whatever it sent, for the search.
    std::sort(subgroups.begin(), subgroups.end());
    auto source = std::make_shared<const H5Group>(at, std::move(subgroups), file, depth);
    return Value::map(std::make_shared<const MapVal>(MapVal::deferred(std::move(members), std::move(source))));
}

// This call is not under `guarded`: budget::Exceeded or bad_alloc while listing the root reaches
// the caller, whereas listing a subgroup through H5Group::read turns them into that member's
// failure.
Result<Value, Msg> open_hdf5(const std::string& path, int fd, bool* unsettled) {
    return group_map(std::make_shared<const H5File>(path, fd), "", 0, unsettled);
}

// --- H5Group ----------------------------------------------------------------------------

std::string H5Group::debug_text() const {
    std::string out = "H5Group { file: H5File(";
    value::append_debug_str(out, file->path());
    out += "), at: ";
    value::append_debug_str(out, at);
    out += ", depth: " + std::to_string(depth) + ", subgroups: [";
    for (size_t i = 0; i < subgroups.size(); ++i) {
        if (i)
            out += ", ";
        value::append_debug_str(out, subgroups[i]);
    }
    return out + "] }";
}

MapRead H5Group::read(const std::string& key) const {
    return guarded(at + "/" + key, [&] { return read_member(key); });
}

MapRead H5Group::read_rows(const std::string& key, uint64_t first, uint64_t count) const {
    return guarded(at + "/" + key, [&] { return read_member_rows(key, first, count); });
}

// The optional is filled whenever this returns: a failed read is an error inside the MapRead, not
// an empty optional.
std::optional<MapRead> H5Group::read_box(const std::string& key, std::span<const uint64_t> first,
                                         std::span<const uint64_t> count) const {
    return guarded(at + "/" + key, [&] { return read_member_box(key, first, count); });
}

MapRead H5Group::read_member(const std::string& key) const {
    // The root's `at` is empty, so key "a" gives "/a"; in that group, key "b" gives "/a/b".
    std::string path = at + "/" + key;
    // The search needs `subgroups` sorted, which group_map ensures before building the source; in
    // an unsorted list a subgroup could be missed and requested as a dataset. A key not listed
    // there goes to the reader as a dataset.
    if (std::binary_search(subgroups.begin(), subgroups.end(), key))
        return group_map(file, path, depth + 1);
    Request request;
    request.op = h5wire::Op::Read;
    request.path = path;
    return value_of(ask(*file, std::move(request), in_dataset(path, "")), in_dataset(path, ""));
}

// Unlike read_member this does not consult `subgroups`: the path is sent as a dataset whatever the
// key names, and the reader's reply decides the outcome.
MapRead H5Group::read_member_rows(const std::string& key, uint64_t first, uint64_t count) const {
    std::string path = at + "/" + key;
    Request request;
    request.op = h5wire::Op::Rows;
    request.path = path;
    request.first = first;
    request.count = count;
    return value_of(ask(*file, std::move(request), in_dataset(path, "")), in_dataset(path, ""));
}

} // namespace glimmer::data

namespace glimmer::data {

MapRead H5Group::read_member_box(const std::string& key, std::span<const uint64_t> first,
                                 std::span<const uint64_t> count) const {
    std::string path = at + "/" + key;
    Request request;
    request.op = h5wire::Op::Slab;
    request.path = path;
    // The spans only borrow the caller's storage, so their numbers are copied into the request, in
    // the same order.
    request.slab_first.assign(first.begin(), first.end());
    request.slab_count.assign(count.begin(), count.end());
    return value_of(ask(*file, std::move(request), in_dataset(path, "")), in_dataset(path, ""));
}

} // namespace glimmer::data
