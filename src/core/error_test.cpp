#include "core/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace movra::core {
namespace {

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
  Error inner = Error::Make(CodeError{"inner"}, "inner failed");
  Error outer = Error::Make(CodeError{"outer"}, "outer failed", inner);
  Error wrapped = Error::Wrap("ctx", outer);
  ASSERT_NE(wrapped.As<CodeError>(), nullptr);
  EXPECT_EQ(wrapped.As<CodeError>()->code, "outer");
  EXPECT_EQ(Error::Wrap("x", inner).As<CodeError>()->code, "inner");
  EXPECT_EQ(Error::New("plain").As<CodeError>(), nullptr);
}

TEST(ErrorTest, JoinSearchesEveryMember) {
  Error j = Error::Join({Error::New("first"), Error::Wrap("close", ErrClosed()),
                         Error::Make(CodeError{"c"}, "typed")});
  EXPECT_EQ(j.Text(), "first\nclose: use of closed network connection\ntyped");
  EXPECT_TRUE(j.Is(ErrClosed()));
  EXPECT_TRUE(Error::Wrap("outer", j).Is(ErrClosed()));
  ASSERT_NE(j.As<CodeError>(), nullptr);
  EXPECT_EQ(j.Joined().size(), 3u);
}

TEST(ErrorTest, WithCauseKeepsGivenText) {
  Error e = Error::WithCause("dial relay 1.2.3.4: i/o timeout (after 3 tries)", ErrTimeout());
  EXPECT_EQ(e.Text(), "dial relay 1.2.3.4: i/o timeout (after 3 tries)");
  EXPECT_TRUE(IsTimeout(e));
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

// Threads that still run while the process exits (a detached connection handler, the timer
// task) copy sentinels while static objects are torn down; a sentinel destroyed then would be
// freed once more by the last copy.
TEST(ErrorTest, SentinelsOutliveTheStaticObjectsAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A race: each exit is tried a few times, with several copying threads.
  for (int attempt = 0; attempt < 16; ++attempt) {
    EXPECT_EXIT(
        {
          std::atomic<int> started{0};
          for (int t = 0; t < 3; ++t) {
            std::thread([&started] {
              for (;;) {
                Error copies[] = {ErrEOF(), ErrCanceled(), ErrDeadlineExceeded(), ErrClosed()};
                started.fetch_add(1);
                for (const auto& e : copies) {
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
