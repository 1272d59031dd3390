#include "quic/byte_queue.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace movra::quic::detail {
namespace {

std::vector<uint8_t> Seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

std::vector<uint8_t> Flatten(const ByteQueue& q, size_t pos, size_t max_pieces = 64) {
  std::vector<ByteQueue::Piece> pieces(max_pieces);
  size_t n = q.Gather(pos, pieces);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i)
    out.insert(out.end(), pieces[i].data, pieces[i].data + pieces[i].size);
  return out;
}

// Appends, drops and gathers across chunk edges, checked against a plain vector.
TEST(ByteQueue, MatchesAPlainBuffer) {
  struct Step {
    size_t append, drop, gather_from;
  };
  const struct {
    const char* name;
    size_t chunk;
    std::vector<Step> steps;
  } kCases[] = {
      {"within one chunk", 16, {{5, 0, 0}, {5, 3, 2}, {0, 7, 0}}},
      {"exactly a chunk", 8, {{8, 0, 0}, {8, 8, 3}, {0, 8, 0}}},
      {"across chunks", 8, {{21, 0, 5}, {3, 9, 0}, {30, 20, 7}, {0, 25, 0}}},
      {"drop to empty and reuse", 8, {{5, 5, 0}, {6, 2, 1}, {12, 16, 0}, {3, 0, 0}}},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    ByteQueue q(tc.chunk);
    std::vector<uint8_t> model;
    uint8_t next = 0;
    for (const Step& st : tc.steps) {
      auto data = Seq(st.append, next);
      next = static_cast<uint8_t>(next + st.append);
      q.Append(data);
      model.insert(model.end(), data.begin(), data.end());
      q.Drop(st.drop);
      model.erase(model.begin(), model.begin() + static_cast<long>(st.drop));
      ASSERT_EQ(q.Size(), model.size());
      size_t from = std::min(st.gather_from, model.size());
      EXPECT_EQ(Flatten(q, from),
                std::vector<uint8_t>(model.begin() + static_cast<long>(from), model.end()));
      std::vector<uint8_t> front(model.size() + 3);
      front.resize(q.CopyFront(front));
      EXPECT_EQ(front, model);
    }
  }
}

// What a stream's send side does: writes appended or staged and spliced, gathers that move on
// a packet at a time (and at times start over from an earlier position, as a retransmission
// does), drops from the front; every gather checked against a plain vector.
TEST(ByteQueue, SendPatternMatchesAPlainBuffer) {
  for (size_t chunk : {size_t{7}, size_t{16}, size_t{64}}) {
    SCOPED_TRACE(chunk);
    std::mt19937 rng(static_cast<unsigned>(chunk));
    ByteQueue q(chunk);
    std::vector<uint8_t> model;
    size_t sent = 0;  // position of the next gather, as a sender keeps it
    uint8_t next = 0;
    for (int step = 0; step < 3000; ++step) {
      switch (rng() % 5) {
        case 0:
        case 1: {
          auto data = Seq(rng() % (3 * chunk), next);
          next = static_cast<uint8_t>(next + data.size());
          if (rng() % 2 == 0) {
            q.Append(data);
          } else {
            auto staged = q.Stage(data);
            ASSERT_EQ(staged.Size(), data.size());
            q.Splice(std::move(staged));
          }
          model.insert(model.end(), data.begin(), data.end());
          break;
        }
        case 2: {
          size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
          q.Drop(n);
          model.erase(model.begin(), model.begin() + static_cast<long>(n));
          sent = sent > n ? sent - n : 0;
          break;
        }
        case 3:
          sent = model.empty() ? 0 : rng() % (model.size() + 1);
          break;
        default:
          sent = std::min(model.size(), sent + rng() % (chunk + 3));
          break;
      }
      ASSERT_EQ(q.Size(), model.size());
      size_t from = std::min(sent, model.size());
      ASSERT_EQ(Flatten(q, from, 1 + rng() % 4).size() > 0, from < model.size());
      std::vector<uint8_t> want(model.begin() + static_cast<long>(from), model.end());
      auto got = Flatten(q, from, 1024);
      ASSERT_EQ(got, want) << "step " << step;
    }
  }
}

// The library keeps pointers into unacknowledged data: appending more must not move it.
TEST(ByteQueue, StoredBytesNeverMove) {
  ByteQueue q(64);
  q.Append(Seq(100));
  std::vector<ByteQueue::Piece> before(8);
  before.resize(q.Gather(10, before));
  for (int i = 0; i < 50; ++i) q.Append(Seq(37));
  q.Drop(5);
  std::vector<ByteQueue::Piece> after(8);
  after.resize(q.Gather(5, after));
  ASSERT_GE(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].data, after[i].data);
}

TEST(ByteQueue, GatherStopsAtTheGivenRoomAndClearEmpties) {
  ByteQueue q(4);
  q.Append(Seq(10));
  std::vector<ByteQueue::Piece> two(2);
  ASSERT_EQ(q.Gather(1, two), 2u);
  EXPECT_EQ(two[0].size, 3u);
  EXPECT_EQ(two[1].size, 4u);
  // From byte 1 the pieces hold 3, 4 and 2 bytes: no more of them than it takes to cover `want`.
  struct Case {
    size_t want, pieces;
  };
  for (Case c : {Case{1, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {9, 3}, {SIZE_MAX, 3}}) {
    std::vector<ByteQueue::Piece> room(8);
    EXPECT_EQ(q.Gather(1, room, c.want), c.pieces) << "want " << c.want;
    EXPECT_EQ(room[0].data[0], 1) << "want " << c.want;
  }
  EXPECT_EQ(q.Clear(), 10u);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Gather(0, two), 0u);
}

}  // namespace
}  // namespace movra::quic::detail
