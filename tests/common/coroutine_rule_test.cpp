// The coroutine rule of this code base (README, "Coroutines and g++ 12"):
// g++ 12 destroys some temporaries of a co_await expression twice. These
// tests pin down which forms that is, so that the rule names exactly them and
// a compiler that no longer does it shows up here.

#include "io_threads.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velmora::common {
namespace {

namespace asio = boost::asio;

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
// How many destructions too many a forbidden form causes; the tests expect the balance to be minus
// this number.
constexpr int kExtraDestructions = 1;
#else
constexpr int kExtraDestructions = 0;
#endif

// Counts constructions less destructions: 0 when every object made was
// destroyed once.
int balance = 0;
// Each constructor adds one and the destructor takes one away. Moves count as well, because a
// moved-from object is still destroyed. Assignment creates no object and so leaves the balance
// alone.
struct Tracked {
    int v;
    explicit Tracked(int x) : v(x) { ++balance; }
    Tracked(const Tracked& o) : v(o.v) { ++balance; }
    Tracked(Tracked&& o) noexcept : v(o.v) { ++balance; }
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() { --balance; }
};
// An aggregate: no constructor of its own.
struct Options {
    Tracked t;
    int n;
};
// Holds the same member as the aggregate above, but its constructor makes it a non-aggregate; that
// difference is what the two tests compare.
class WithConstructor {
public:
    explicit WithConstructor(int x) : t_(x) {}
    int value() const { return t_.v; }

private:
    Tracked t_;
};

asio::awaitable<int> take_options(Options o) { co_return o.t.v + o.n; }
// The frame keeps only the reference, so the caller's object has to live until the co_await is
// over.
asio::awaitable<int> take_options_ref(const Options& o) { co_return o.t.v + o.n; }
asio::awaitable<int> take_class(WithConstructor w) { co_return w.value(); }
asio::awaitable<Tracked> give(int v) { co_return Tracked(v); }
template <class F>
asio::awaitable<int> call(F f) {
    // The closure is a parameter and therefore lives in this coroutine's frame, which keeps its
    // captures alive until the call has returned.
    co_return f();
}

// Runs `body` to its end and returns the balance it left.
template <class F>
int balance_after(F body) {
    // The counter is shared by all cases, so it is reset before each one.
    balance = 0;
    asio::io_context ctx;
    test::start(ctx, std::move(body));
    // Returns once no work is left, so the body has finished and its locals are gone before the
    // balance is read.
    ctx.run();
    return balance;
}

TEST(CoroutineRule, AggregatesAndClosuresMadeInsideACoAwaitAreDestroyedTwiceByGxx12) {
    struct Case {
        const char* form;
        // A plain function pointer is enough because the outer lambdas capture nothing.
        int (*run)();
    };
    // Each form makes its temporary within the full expression that contains the co_await. A
    // balance of -1 means one destruction more than there were constructions.
    const Case forbidden[] = {
        {"an aggregate argument by value",
         [] {
             return balance_after([]() -> asio::awaitable<void> {
                 (void)co_await take_options(Options{Tracked(1), 2});
             });
         }},
        {"an aggregate bound to a reference",
         [] {
             return balance_after([]() -> asio::awaitable<void> { (void)co_await take_options_ref({Tracked(1), 2}); });
         }},
        {"a closure that captures by value",
         [] {
             return balance_after(
                 []() -> asio::awaitable<void> { (void)co_await call([t = Tracked(1)] { return t.v; }); });
         }},
        {"a co_await inside a braced initialiser",
         [] {
             return balance_after([]() -> asio::awaitable<void> {
                 Options o{co_await give(1), 2};
                 (void)o;
             });
         }},
    };
    // With any other compiler the constant is 0, so the same forms must then balance.
    for (const auto& c : forbidden) EXPECT_EQ(c.run(), -kExtraDestructions) << c.form;
}

TEST(CoroutineRule, NamedLocalsAndClassesWithConstructorsAreDestroyedOnce) {
    struct Case {
        const char* form;
        int (*run)();
    };
    const Case allowed[] = {
        {"the aggregate named before the co_await",
         [] {
             return balance_after([]() -> asio::awaitable<void> {
                 // The aggregate is complete before the co_await expression begins; only a move of
                 // a named object remains inside it.
                 Options o{Tracked(1), 2};
                 (void)co_await take_options(std::move(o));
             });
         }},
        {"the operation named before the co_await",
         [] {
             return balance_after([]() -> asio::awaitable<void> {
                 // The closure temporary dies at the end of this statement, which contains no
                 // co_await. The operation holds its own copy in its frame.
                 auto op = call([t = Tracked(1)] { return t.v; });
                 (void)co_await std::move(op);
             });
         }},
        {"the result named before it goes into braces",
         [] {
             return balance_after([]() -> asio::awaitable<void> {
                 // Splitting the statement keeps the braces of the next line free of a co_await.
                 auto t = co_await give(1);
                 Options o{std::move(t), 2};
                 (void)o;
             });
         }},
        {"a temporary of a class with a constructor",
         [] {
             return balance_after([]() -> asio::awaitable<void> { (void)co_await take_class(WithConstructor(1)); });
         }},
        {"a named closure moved into the call",
         [] {
             return balance_after([]() -> asio::awaitable<void> {
                 auto f = [t = Tracked(1)] { return t.v; };
                 (void)co_await call(std::move(f));
             });
         }},
        {"a named aggregate moved into the call",
         [] {
             return balance_after([]() -> asio::awaitable<void> {
                 // The call below still makes an Options temporary, but by move construction from
                 // a named object and not from a braced list.
                 Options o{Tracked(1), 2};
                 (void)co_await take_options(Options(std::move(o)));
             });
         }},
        {"a result used as a temporary",
         [] { return balance_after([]() -> asio::awaitable<void> { (void)(co_await give(1)).v; }); }},
    };
    // Zero is expected whatever the compiler, g++ 12 included.
    for (const auto& c : allowed) EXPECT_EQ(c.run(), 0) << c.form;
}

}  // namespace
}  // namespace velmora::common
