#pragma once
// What evaluating one node answers, and the records the evaluator keeps of it.
//
//   RaiseHint, EvalError   a failure, with the limit it ran into when the author can raise it
//   EvalResult             a value, a failure, or the cancelled outcome
//   Memo                   one memoised result with its two revision stamps
//   ReadSet                the port names a computation's whole cone read
//   fail, step_ceiling_failure, fold_cap_failure, fold_history_failure, same_scalar

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "value/node_id.h"
#include "value/value.h"

namespace glimmer::eval {

// An evaluator's revision: advanced by one per committed batch of port writes.
using Revision = std::uint64_t;

// The node computations a capped evaluation may make (seeding, agent steps, control
// requests). The step-ceiling failure names this line as the place to raise it.
inline constexpr std::uint64_t STEP_CEILING = 1000000;
inline constexpr std::string_view STEP_CEILING_AT = "eval/outcome.h";

// A configured limit the author can raise: both texts are fixed, static texts.
struct RaiseHint {
    std::string_view knob;
    std::string_view stated_at;
    friend bool operator==(const RaiseHint&, const RaiseHint&) = default;
};

// What kind of failure an `EvalError` is: code branches on this, never on the message.
enum class ErrorKind : std::uint8_t {
    // A property of the document's values, as the failing operation worded it.
    Failed,
    // The node did not elaborate: the document's diagnostic already says why.
    NotElaborated,
    // The step ceiling of a capped evaluation.
    StepCeiling,
    // A fold ran into its `max_iter`, or its history into the bytes it may hold.
    IterationCap,
    // A comprehension's box holds more sites than one walk takes.
    TooLarge,
    // Evaluation nested deeper than one step of a comprehension or fold allows.
    NestingLimit,
    // The memory budget, or the machine's memory, ran out.
    Memory,
    // A fault of ours escaped the evaluation as an exception.
    Internal,
};

// Whether a failure of this kind is a limit the evaluation ran into rather than a property
// of the document's values: limits may pass on another try (memory may be free, a budget
// fresh), so commit drops memoised limit failures and a retry forgets them.
constexpr bool is_limit(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::StepCeiling:
    case ErrorKind::IterationCap:
    case ErrorKind::TooLarge:
    case ErrorKind::NestingLimit:
    case ErrorKind::Memory:
        return true;
    case ErrorKind::Failed:
    case ErrorKind::NotElaborated:
    case ErrorKind::Internal:
        return false;
    }
    return false;
}

struct EvalError {
    // The node whose computation failed; the core fills it in when the interpreter leaves it.
    std::optional<NodeId> origin;
    // One lower-case sentence, as the failing operation worded it.
    std::string message;
    std::optional<RaiseHint> raise;
    // What failed; whether it is a limit follows from it.
    ErrorKind kind = ErrorKind::Failed;

    bool limit() const { return is_limit(kind); }
    // The message, then " — raise {knob}, stated at {stated_at}" when there is a hint.
    std::string display() const;
    friend bool operator==(const EvalError&, const EvalError&) = default;
};

// The outcome of evaluating a node. Failures are kept behind a shared pointer: they are rare,
// and a memo entry stays the size of a value.
//
// A tagged union rather than a variant: copying, moving and dropping a result is a switch
// over its three kinds, inline where it happens, where a variant's operations call through a
// table of its alternatives.
class EvalResult {
public:
    enum class Kind : std::uint8_t { Value, Error, Cancelled };

    // Taken by reference, so that a value handed on is moved into the result once, not twice.
    EvalResult(Value&& v) : kind_(Kind::Value) { ::new (static_cast<void*>(&value_)) Value(std::move(v)); }
    EvalResult(const Value& v) : kind_(Kind::Value) { ::new (static_cast<void*>(&value_)) Value(v); }
    EvalResult(EvalError e) : kind_(Kind::Error) {
        ::new (static_cast<void*>(&error_)) ErrorPtr(std::make_shared<const EvalError>(std::move(e)));
    }
    static EvalResult cancelled() { return EvalResult(); }

    EvalResult(const EvalResult& other) : kind_(other.kind_) { place(other); }
    EvalResult(EvalResult&& other) noexcept : kind_(other.kind_) { place(std::move(other)); }
    EvalResult& operator=(const EvalResult& other) {
        if (this != &other)
            *this = EvalResult(other); // a failed copy leaves this result as it was
        return *this;
    }
    EvalResult& operator=(EvalResult&& other) noexcept {
        if (this == &other)
            return *this;
        if (kind_ == Kind::Value && other.kind_ == Kind::Value) {
            value_ = std::move(other.value_);
        } else {
            drop();
            kind_ = other.kind_;
            place(std::move(other));
        }
        return *this;
    }
    ~EvalResult() { drop(); }
    // Lets go of what it holds: it answers cancelled, as a result not yet computed does.
    void reset() noexcept {
        drop();
        kind_ = Kind::Cancelled;
    }

    Kind kind() const { return kind_; }
    bool is_value() const { return kind_ == Kind::Value; }
    bool is_error() const { return kind_ == Kind::Error; }
    bool is_cancelled() const { return kind_ == Kind::Cancelled; }
    // A failure that is a limit (see `is_limit`): commit and retry try it again.
    bool is_limit_failure() const { return kind_ == Kind::Error && error_->limit(); }

    // Each is for its kind only; asked of another kind, it throws `std::bad_variant_access`.
    const Value& value() const {
        if (kind_ != Kind::Value)
            wrong_kind();
        return value_;
    }
    Value&& take_value() && {
        if (kind_ != Kind::Value)
            wrong_kind();
        return std::move(value_);
    }
    const EvalError& error() const {
        if (kind_ != Kind::Error)
            wrong_kind();
        return *error_;
    }

    friend bool operator==(const EvalResult& a, const EvalResult& b);

private:
    using ErrorPtr = std::shared_ptr<const EvalError>;

    // Cancelled.
    EvalResult() : kind_(Kind::Cancelled) {}
    [[noreturn]] static void wrong_kind();

    // Makes this storage, which holds nothing, the payload of `other` of kind `kind_`.
    void place(const EvalResult& other) {
        if (kind_ == Kind::Value)
            ::new (static_cast<void*>(&value_)) Value(other.value_);
        else if (kind_ == Kind::Error)
            ::new (static_cast<void*>(&error_)) ErrorPtr(other.error_);
    }
    void place(EvalResult&& other) noexcept {
        if (kind_ == Kind::Value)
            ::new (static_cast<void*>(&value_)) Value(std::move(other.value_));
        else if (kind_ == Kind::Error)
            ::new (static_cast<void*>(&error_)) ErrorPtr(std::move(other.error_));
    }
    [[gnu::always_inline]] void drop() noexcept {
        if (kind_ == Kind::Value)
            value_.~Value();
        else if (kind_ == Kind::Error)
            error_.~ErrorPtr();
    }

    union {
        Value value_;
        ErrorPtr error_;
    };
    Kind kind_;
};

// "Value(Int(3))", "Error(message)", "Cancelled": for tests and tools.
std::string debug_text(const EvalResult& r);

struct Memo {
    EvalResult result;
    // The revision at which the result last became different.
    Revision changed_at = 0;
    // The revision at which the result was last computed or confirmed.
    Revision verified_at = 0;
};

// The ports a computation's cone read: an ordered set of names. A set is immutable once
// built and shared: a parent whose operands read the same ports (the common case: a chain
// of bindings over one port) holds the very set of its first operand, so a memo entry's
// read set costs a pointer. Changing a set builds a new one.
class ReadSet {
public:
    ReadSet() = default;
    ReadSet(std::initializer_list<std::string> names);

    void insert(std::string_view name);
    void merge(const ReadSet& other);
    bool contains(std::string_view name) const;
    // Whether both are the very same set (not merely equal names).
    bool shares(const ReadSet& other) const { return names_ == other.names_; }
    bool empty() const { return !names_ || names_->empty(); }
    std::size_t size() const { return names_ ? names_->size() : 0; }
    const std::vector<std::string>& names() const { return names_ ? *names_ : NONE; }
    auto begin() const { return names().begin(); }
    auto end() const { return names().end(); }

    friend bool operator==(const ReadSet& a, const ReadSet& b) { return a.names() == b.names(); }

private:
    static const std::vector<std::string> NONE;
    std::shared_ptr<const std::vector<std::string>> names_;
};

// One memo entry that became current during a walk, with a copy of its read set (empty
// when the node has none).
struct WalkMemo {
    NodeId node = 0;
    Memo memo;
    ReadSet reads;
};

// A failure made by the interpreter or a family: its message alone, of kind `Failed`
// unless told.
EvalError fail(std::string message, ErrorKind kind = ErrorKind::Failed);
// The failure of a computation that memory ran out under, from the bad_alloc that ended it.
EvalError out_of_memory(const std::bad_alloc& e);

// "evaluation nests deeper than OPEN_DEPTH_LIMIT levels inside one step …", a limit.
EvalError open_too_deep();

// The answer of an operator or a builtin (a value, or the message of its refusal) as a result.
EvalResult answered(Result<Value, Msg> answer);

// "step ceiling: this cone cost more than {ceiling} node visits", a limit with its hint.
EvalError step_ceiling_failure(std::uint64_t ceiling);

// Where a loop's cap is stated, for the raise hint of its failures.
inline constexpr std::string_view MAX_ITER_KNOB = "max_iter";
inline constexpr std::string_view MAX_ITER_AT = "the header's `: { max_iter }` configuration (default 100000)";
// "`{header}`: `max_iter` reached — …", a limit with its raise hint: a fold that would run
// past its cap.
EvalError fold_cap_failure(std::string_view header, std::int64_t cap);
// "`fold`: the history would hold more than … — …", a limit whose message is its only advice.
EvalError fold_history_failure(std::uint64_t limit, std::uint64_t steps);

// Whether two values are the same Int, the same Real bit for bit, or the same Bool: the
// only comparison early cut-off and commits make. Every other pair counts as different.
bool same_scalar(const Value& a, const Value& b);

} // namespace glimmer::eval
