// The update record: every status text as the page receives it, the invariants the
// operations keep, and the download progress rule.
#include <gtest/gtest.h>

#include <limits>

#include "updates/state.h"
#include "updates/tests/fake_update.h"
#include "updates/tests/recording_page.h"

namespace orvo_desktop::updates {
namespace {
using testing::recording_channel;
using testing::ScriptedUpdate;

// The version here belongs to the update object; the record gets its version and notes as separate
// arguments of store_found_update.
std::unique_ptr<FoundUpdate> update_of(const std::string& version) {
  return std::make_unique<ScriptedUpdate>(version, std::nullopt);
}

// One scenario, run on a new record. A step may publish several messages on the way, and only the
// last is compared.
struct Row {
  const char* name;
  std::function<void(Updates&)> step;
  const char* payload;  // the exact text of the last message the page received
};

// Comparing the whole text fixes the order of the members too, and that missing values are sent as
// null, not left out.
TEST(UpdateState, EachStatusTextReachesThePageAsOneOrderedObject) {
  const Row rows[] = {
      {"check starts",
       [](Updates& u) { set_update_status(u, UpdateStatus::checking, kCheckingText); },
       R"({"status":"checking","version":null,"notes":null,"progress":null,"message":"Checking for updates…"})"},
      {"nothing found", [](Updates& u) { mark_up_to_date(u); },
       R"({"status":"idle","version":null,"notes":null,"progress":null,"message":"You’re up to date."})"},
      {"found with notes",
       [](Updates& u) { store_found_update(u, update_of("0.1.29"), "0.1.29", "### Fixes\n\"x\""); },
       R"({"status":"available","version":"0.1.29","notes":"### Fixes\n\"x\"","progress":null,"message":"Orvo 0.1.29 is available."})"},
      {"found without notes",
       [](Updates& u) {
         store_found_update(u, update_of("1.0.0-rc.1"), "1.0.0-rc.1", std::nullopt);
       },
       R"({"status":"available","version":"1.0.0-rc.1","notes":null,"progress":null,"message":"Orvo 1.0.0-rc.1 is available."})"},
      {"check fails with nothing known", [](Updates& u) { mark_check_failed(u); },
       R"({"status":"error","version":null,"notes":null,"progress":null,"message":"Could not check for updates. Orvo will try again later."})"},
      {"check fails while an update is known",
       [](Updates& u) {
         // A failed check must not lose an update found earlier: the record passes through
         // checking and then returns to available, with the version, notes and message it had
         // before.
         store_found_update(u, update_of("0.2.0"), "0.2.0", "n");
         set_update_status(u, UpdateStatus::checking, kCheckingText);
         mark_check_failed(u);
       },
       R"({"status":"available","version":"0.2.0","notes":"n","progress":null,"message":"Orvo 0.2.0 is available."})"},
      {"install takes the update",
       [](Updates& u) {
         store_found_update(u, update_of("0.2.0"), "0.2.0", "n");
         // In a lambda a failed assertion leaves only the lambda, and the payload is still
         // compared afterwards. The taken update is destroyed at once, yet the record goes on
         // showing its version and notes.
         ASSERT_NE(take_update_for_install(u), nullptr);
       },
       R"({"status":"downloading","version":"0.2.0","notes":"n","progress":null,"message":"Downloading Orvo 0.2.0…"})"},
      {"download finished",
       [](Updates& u) {
         store_found_update(u, update_of("0.2.0"), "0.2.0", "n");
         (void)take_update_for_install(u);
         set_update_status(u, UpdateStatus::installing, kInstallingText);
       },
       R"({"status":"installing","version":"0.2.0","notes":"n","progress":null,"message":"Installing and restarting…"})"},
      {"installed, restarting",
       [](Updates& u) { set_update_status(u, UpdateStatus::installing, kRestartingText); },
       R"({"status":"installing","version":null,"notes":null,"progress":null,"message":"Restarting…"})"},
      {"install failed",
       [](Updates& u) {
         store_found_update(u, update_of("0.2.0"), "0.2.0", std::nullopt);
         auto taken = take_update_for_install(u);
         // The update goes back into the record before the status becomes available, since that
         // status promises a pending update and a second try takes it from there.
         u.pending = std::move(taken);
         set_update_status(u, UpdateStatus::available, kInstallFailedText);
       },
       R"({"status":"available","version":"0.2.0","notes":null,"progress":null,"message":"The update could not be installed. Check your connection and try again."})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Updates u;
    auto [page, channel] = recording_channel();
    u.listener = channel;
    row.step(u);
    auto got = page->messages();
    // Stops here if nothing was published, because back() on an empty vector is undefined.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), row.payload);
  }
}

// A snapshot needs no listener. Its first message differs from the one after a check that found
// nothing, though both have the status idle.
TEST(UpdateState, BeforeAnyCheckTheSnapshotIsIdleWithNulls) {
  Updates u;
  EXPECT_EQ(
      snapshot_update_state(u).json(),
      R"({"status":"idle","version":null,"notes":null,"progress":null,"message":"Check for a newer version of Orvo."})");
}

// Follows one update through being found, taken, downloaded, failing to install and then being
// withdrawn by a later check, and looks at the record's fields after the steps.
TEST(UpdateState, InvariantsHoldAcrossOperations) {
  Updates u;
  auto [page, channel] = recording_channel();
  u.listener = channel;
  store_found_update(u, update_of("0.3.0"), "0.3.0", "notes");
  EXPECT_TRUE(u.pending && u.version);  // available: both present

  auto taken = take_update_for_install(u);
  ASSERT_NE(taken, nullptr);
  // Ownership moves out while version and notes stay, so the page can name the update during the
  // download.
  EXPECT_EQ(u.pending, nullptr);  // the install holds the update
  EXPECT_EQ(u.version, "0.3.0");
  EXPECT_EQ(u.notes, "notes");

  // Progress is written straight into the record and then published, as going through
  // set_update_status would clear it again.
  u.progress = 42;
  publish_update_state(u);
  EXPECT_NE(page->messages().back().find(R"("progress":42)"), std::string::npos);
  set_update_status(u, UpdateStatus::installing, kInstallingText);
  EXPECT_EQ(u.progress, std::nullopt);  // every status change clears progress
  EXPECT_NE(page->messages().back().find(R"("progress":null)"), std::string::npos);

  u.pending = std::move(taken);
  set_update_status(u, UpdateStatus::available, kInstallFailedText);
  mark_up_to_date(u);  // clears pending, version and notes together
  EXPECT_EQ(u.pending, nullptr);
  EXPECT_EQ(u.version, std::nullopt);
  EXPECT_EQ(u.notes, std::nullopt);
}

// In the loop the update and version are present, so the status alone is the reason for the
// refusal. The second half turns this round: the status is right but there is no update to take.
TEST(UpdateState, InstallIsTakenOnlyFromAvailableWithAPendingUpdate) {
  for (auto status : {UpdateStatus::idle, UpdateStatus::checking, UpdateStatus::downloading,
                      UpdateStatus::installing, UpdateStatus::error, UpdateStatus::disabled}) {
    SCOPED_TRACE(std::string(status_json(status)));
    Updates u;
    auto [page, channel] = recording_channel();
    u.listener = channel;
    u.pending = update_of("1.0.0");
    u.version = "1.0.0";
    u.status = status;
    EXPECT_EQ(take_update_for_install(u), nullptr);
    // A refused take leaves no trace: nothing is published, and both status and update stay as
    // they were.
    EXPECT_TRUE(page->messages().empty());
    EXPECT_EQ(u.status, status);
    EXPECT_NE(u.pending, nullptr);
  }
  Updates no_update;
  no_update.status = UpdateStatus::available;
  no_update.version = "1.0.0";
  EXPECT_EQ(take_update_for_install(no_update), nullptr);
  EXPECT_EQ(no_update.status, UpdateStatus::available);
}

// The record is the source of truth and publishing comes second: a change takes effect with no
// listener set, and also when the page answers a delivery with false.
TEST(UpdateState, ChangesWithoutAListenerOrWithAGonePageStillApply) {
  Updates u;
  mark_check_failed(u);
  EXPECT_EQ(u.status, UpdateStatus::error);

  auto [page, channel] = recording_channel();
  u.listener = channel;
  page->gone();
  set_update_status(u, UpdateStatus::checking, kCheckingText);
  EXPECT_EQ(u.status, UpdateStatus::checking);
  EXPECT_TRUE(u.listener.has_value());  // a failed send keeps the listener
}

// Counts the aborts. The test shares ownership of it, so the count can still be read after the
// record has dropped its schedule.
class RecordingTask : public TaskHandle {
 public:
  void abort() override { ++aborts; }
  int aborts = 0;
};

TEST(UpdateState, ReleasingTheListenerStopsTheScheduleAndSendsNothing) {
  Updates u;
  auto [page, channel] = recording_channel();
  u.listener = channel;
  auto task = std::make_shared<RecordingTask>();
  u.schedule = task;
  release_update_listener(u);
  EXPECT_EQ(task->aborts, 1);
  EXPECT_FALSE(u.listener.has_value());
  EXPECT_EQ(u.schedule, nullptr);
  std::lock_guard lock(u.mutex);
  // A change made after the release, which must not reach the page that was listening before.
  mark_check_failed(u);
  EXPECT_TRUE(page->messages().empty());
}

// The byte E9 opens a multi-byte UTF-8 sequence that the text ends before completing. It comes out
// as U+FFFD, the bytes EF BF BD, so one bad byte in the notes does not stop the status from
// reaching the page.
TEST(UpdateState, NotesThatAreNotUtf8AreReplacedNotThrown) {
  UpdatePayload p;
  p.notes = std::string("caf\xe9");
  p.message = "m";
  EXPECT_NO_THROW((void)p.json());
  EXPECT_NE(p.json().find("caf\xef\xbf\xbd"), std::string::npos);
}

// 5 of 200 is 2.5 percent and must give 3, where rounding halves to even would give 2. 300 of 200
// would be 150 and is held at 100. In the last case the byte count is so large that multiplying it
// by 100 in 64 bits would overflow.
TEST(DownloadProgress, RoundsHalvesAwayFromZeroAndStaysWithinBounds) {
  struct Case {
    std::uint64_t bytes, total;
    int percent;
  } cases[] = {
      {0, 200, 0},
      {1, 200, 1},
      {3, 200, 2},
      {5, 200, 3},
      {1, 8, 13},
      {5, 8, 63},
      {1, 1000, 0},
      {199, 200, 100},
      {1999, 2000, 100},
      {300, 200, 100},
      {std::numeric_limits<std::uint64_t>::max(), 1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + "/" + std::to_string(c.total));
    EXPECT_EQ(progress_percent(c.bytes, c.total), c.percent);
  }
}

// The counter adds up the piece sizes and compares rounded percents. After 0 and 1 bytes of 1000
// the percent is still 0, so the second call gives nothing; 9 more make 10 bytes, which is 1
// percent.
TEST(DownloadProgress, PublishesOnlyChangesOfTheRoundedPercent) {
  ProgressCounter p;
  EXPECT_EQ(p.add(0, 1000), std::optional<std::uint8_t>(0));  // the first piece always
  EXPECT_EQ(p.add(1, 1000), std::nullopt);
  EXPECT_EQ(p.add(9, 1000), std::optional<std::uint8_t>(1));
  EXPECT_EQ(p.add(2000, 1000), std::optional<std::uint8_t>(100));
  EXPECT_EQ(p.add(5, 1000), std::nullopt);  // past the total: still 100

  // A thousand one-byte pieces: each of 0 to 100 once, 101 payloads in all.
  ProgressCounter q;
  std::vector<int> seen;
  // The outer optional says whether to publish and the inner one holds the percent, hence the two
  // dereferences. Byte 1 gives 0, byte 5 is half a percent and gives 1, and byte 995 already gives
  // 100.
  for (int i = 0; i < 1000; ++i)
    if (auto v = q.add(1, 1000)) seen.push_back(**v);
  ASSERT_EQ(seen.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// A missing total and a total of zero are treated alike: there is nothing to divide by, so even
// the first piece, which otherwise always publishes, gives nothing.
TEST(DownloadProgress, WithoutAUsableTotalNothingIsPublished) {
  for (std::optional<std::uint64_t> total :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    ProgressCounter p;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p.add(4096, total), std::nullopt);
  }
}

// The first call brings the count to the largest size_t and the second adds as much again. The
// percent is 100 both times, so the second has no change to publish.
TEST(DownloadProgress, TheByteCountSaturates) {
  ProgressCounter p;
  const auto max = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(p.add(max, 100), std::optional<std::uint8_t>(100));
  EXPECT_EQ(p.add(max, 100), std::nullopt);  // no wrap back to a small count
}

}  // namespace
}  // namespace orvo_desktop::updates
