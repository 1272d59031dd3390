/*
 * Exercises how errors carry identity, payload and text through wrapping, joining and causes, and
 * how Result and Status pass them on. The chain tests build nested errors and search them from the
 * outermost one. The comparison and conversion tests set Result beside std::expected, where an
 * implicit conversion could silently pick the wrong meaning. The last test runs whole processes to
 * their exit, because what it checks happens only while static objects are torn down.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <expected>
#include <thread>

namespace movra::core {
namespace {

// Payload with no behaviour of its own; the code string shows which link of a chain a search
// returned.
struct CodeError {
  std::string code;
};

TEST(ErrorTest, WrapKeepsSentinelMatchableAtAnyDepth) {
  Error e = Error::Wrap("read frame", ErrEOF());
  e = Error::Wrap("session", e);
  EXPECT_EQ(e.Text(), "session: read frame: EOF");
  EXPECT_TRUE(e.Is(ErrEOF()));
  EXPECT_FALSE(e.Is(ErrUnexpectedEOF()));
  EXPECT_FALSE(Error::New("EOF").Is(ErrEOF())) << "identity, not text";
}

TEST(ErrorTest, AsFindsFirstPayloadInChain) {
  // Both links carry a CodeError, so the search has two candidates and its order becomes visible.
  Error inner = Error::Make(CodeError{"inner"}, "inner failed");
  Error outer = Error::Make(CodeError{"outer"}, "outer failed", inner);
  Error wrapped = Error::Wrap("ctx", outer);
  // The pointer is dereferenced on the next line, so a null must end the test here.
  ASSERT_NE(wrapped.As<CodeError>(), nullptr);
  EXPECT_EQ(wrapped.As<CodeError>()->code, "outer");
  // This chain starts below outer, so the only payload in it is the inner one.
  EXPECT_EQ(Error::Wrap("x", inner).As<CodeError>()->code, "inner");
  EXPECT_EQ(Error::New("plain").As<CodeError>(), nullptr);
}

TEST(ErrorTest, JoinSearchesEveryMember) {
  // The sentinel and the payload sit in different members, neither of them first, so a search that
  // stopped at the first member would miss both.
  Error j = Error::Join({Error::New("first"), Error::Wrap("close", ErrClosed()),
                         Error::Make(CodeError{"c"}, "typed")});
  EXPECT_EQ(j.Text(), "first\nclose: use of closed network connection\ntyped");
  EXPECT_TRUE(j.Is(ErrClosed()));
  // The search has to go down through a wrapper, then into the joined members, then through the
  // "close" wrapper.
  EXPECT_TRUE(Error::Wrap("outer", j).Is(ErrClosed()));
  ASSERT_NE(j.As<CodeError>(), nullptr);
  EXPECT_EQ(j.Joined().size(), 3u);
}

TEST(ErrorTest, WithCauseKeepsGivenText) {
  Error e = Error::WithCause("dial relay 1.2.3.4: i/o timeout (after 3 tries)", ErrTimeout());
  // Unlike Wrap, which yields "context: cause", the text stays exactly as given and nothing of the
  // cause is appended.
  EXPECT_EQ(e.Text(), "dial relay 1.2.3.4: i/o timeout (after 3 tries)");
  EXPECT_TRUE(IsTimeout(e));
  // Guards the dereference of the cause on the next line.
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_TRUE(*e.Cause() == ErrTimeout());
}

TEST(ErrorTest, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Error::Wrap("f", ErrCanceled()));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  auto r = f(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
}

// std::expected's own operators would take a Result on the other side for a plain value and
// compare one value where both sides hold an error.
TEST(ErrorTest, ResultComparesAsStdExpectedDoes) {
  const Error e1 = Error::New("one");
  // same_err is a copy of err, so the two share one error identity, while other_err is built from
  // its own text.
  const Result<int> one = 1, two = 2, err = Fail(e1), same_err = err, other_err = Fail("other");
  const std::expected<int, Error> std_one = 1, std_err = std::unexpected(e1);
  const Status ok = Ok(), failed = Fail(e1), same_failed = failed;
  // got is computed while the table is built; the loop below only reports it, with what naming the
  // failing row.
  struct Case {
    const char* what;
    bool got;
    bool want;
  };
  const Case cases[] = {
      {"value == same value", one == Result<int>(1), true},
      {"value == other value", one == two, false},
      {"error == same error", err == same_err, true},
      {"error == other error", err == other_err, false},
      {"value == error", one == err, false},
      {"error == value", err == one, false},
      {"Result == std::expected, values", one == std_one, true},
      {"std::expected == Result, values", std_one == one, true},
      {"Result == std::expected, errors", err == std_err, true},
      {"std::expected == Result, errors", std_err == err, true},
      {"std::expected value == Result error", std_one == err, false},
      {"Result == plain value", one == 1, true},
      {"plain value == Result", 1 == one, true},
      {"error == plain value", err == 1, false},
      {"error == unexpected", err == std::unexpected(e1), true},
      {"unexpected == error", std::unexpected(e1) == err, true},
      {"value == unexpected", one == std::unexpected(e1), false},
      {"value != other value", one != two, true},
      {"Status ok == ok", ok == Status(), true},
      {"Status error == same error", failed == same_failed, true},
      {"Status ok == error", ok == failed, false},
      {"Status error == unexpected", failed == std::unexpected(e1), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A Result<bool> holding false must stay a value through every conversion: taken for a value
// constructor's argument, a Result would become its own has_value().
TEST(ErrorTest, ResultConvertsBothWaysWithStdExpected) {
  const Result<bool> no = false;
  Result<bool> copy = no;
  std::expected<bool, Error> as_std = no;
  Result<bool> from_std = as_std;
  // Starts as true so that the assignment from as_std has to change the held value, not merely
  // leave a default in place.
  Result<bool> assigned = true;
  assigned = as_std;
  // Tests only that each one holds a value, not which. A conversion that stored has_value() would
  // pass here with true inside and be caught by the loop below.
  ASSERT_TRUE(copy && as_std && from_std && assigned);
  for (const bool* got : {&*copy, &*as_std, &*from_std, &*assigned}) EXPECT_FALSE(*got);

  const std::expected<int, Error> std_err = std::unexpected(Error::New("x"));
  Result<int> r = std_err;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std_err.error());
  // The same object goes from error to value and back to error, so both directions of replacing
  // the held alternative are covered.
  r = 3;
  EXPECT_EQ(*r, 3);
  r = Fail(std_err.error());
  EXPECT_EQ(r.error(), std_err.error());
  // A default Status means success, just like Ok().
  EXPECT_TRUE(Status() && Ok());
}

// Threads that still run while the process exits (a detached connection handler, the timer
// task) copy sentinels while static objects are torn down; a sentinel destroyed then would be
// freed once more by the last copy.
TEST(ErrorTest, SentinelsOutliveTheStaticObjectsAtExit) {
  // This style starts the test binary anew for the child instead of continuing from a bare fork,
  // so the child's threads and statics begin from a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A race: each exit is tried a few times, with several copying threads.
  for (int attempt = 0; attempt < 16; ++attempt) {
    EXPECT_EXIT(
        {
          std::atomic<int> started{0};
          for (int t = 0; t < 3; ++t) {
            // Holding started by reference works because std::exit does not unwind this block: the
            // counter's stack slot stays in place while the detached threads run on.
            std::thread([&started] {
              for (;;) {
                Error copies[] = {ErrEOF(), ErrCanceled(), ErrDeadlineExceeded(), ErrClosed()};
                // Counted only after a set of copies was made, so the exit cannot begin before
                // copying has.
                started.fetch_add(1);
                for (const auto& e : copies) {
                  // Reading the text touches the shared contents of each copy; an abort ends the
                  // child by a signal, which does not match exit code 0.
                  if (e.Text().empty()) std::abort();
                }
              }
            }).detach();
          }
          while (started.load() < 3) std::this_thread::yield();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "attempt " << attempt;
  }
}

}  // namespace
}  // namespace movra::core
