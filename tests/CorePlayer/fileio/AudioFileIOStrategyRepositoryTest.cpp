#include <gtest/gtest.h>

#include "CorePlayer/fileio/AudioFileIOStrategyRepository.h"
#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/TrackContext.h"
#include "support/CapturingLogger.h"

namespace orvalis {
namespace {

// A reader that only remembers what it was built with.
class RecordingStrategy final : public AudioFileIOStrategy {
 public:
  RecordingStrategy(std::string builder, std::shared_ptr<TrackContext> context,
                    std::shared_ptr<DSDCapability> capability)
      : builder_(std::move(builder)), context_(std::move(context)), capability_(std::move(capability)) {}
  void close() override {}
  void seek(double) override {}
  std::shared_ptr<AudioChunk> readChunk() override { return nullptr; }
  // Echoes the context's URL, which lets a test check that the string reached the reader
  // unchanged; a null context gives an empty string.
  std::string fileUrl() const override { return context_ ? context_->url() : std::string(); }
  uint32_t bitDepth() const override { return 0; }
  int64_t sampleRate() const override { return 0; }
  uint64_t totalFrames() const override { return 0; }
  uint64_t currentFrame() const override { return 0; }
  bool eof() const override { return false; }
  double volumeAdjustment() const override { return 0; }
  bool dsd() const override { return false; }

  // Public because the tests cast the repository's answer back to this class and read the
  // arguments from it.
  std::string builder_;
  std::shared_ptr<TrackContext> context_;
  std::shared_ptr<DSDCapability> capability_;
};

// A reader class whose builds are counted; `opens` decides whether the
// build succeeds, as a reader that cannot open its file answers null.
struct RecordingClass {
  std::string name;
  bool opens = true;
  int builds = 0;

  // The builder captures `this`, so the object must stay in place and alive while a repository may
  // still call it; in return, a change to `opens` after registration takes effect. `initWithURL`
  // stays unset, which the URL test relies on.
  AudioFileIOStrategyClass strategyClass() {
    AudioFileIOStrategyClass c;
    c.name = name;
    c.buildWithTrackContext =
        [this](std::shared_ptr<TrackContext> context,
               std::shared_ptr<DSDCapability> capability) -> std::shared_ptr<AudioFileIOStrategy> {
      // Counted before the check of `opens`, so a failed open is a build too.
      ++builds;
      if (!opens) return nullptr;
      return std::make_shared<RecordingStrategy>(name, std::move(context), std::move(capability));
    };
    return c;
  }
};

std::shared_ptr<TrackContext> contextFor(const std::string& url) {
  return std::make_shared<SimpleTrackContext>(url);
}

// googletest makes a new fixture for each test, so registrations and build counts start from
// nothing.
class AudioFileIOStrategyRepositoryTest : public testing::Test {
 protected:
  test::ScopedCapturingLogger logger_;
  AudioFileIOStrategyRepository repository_;
  RecordingClass first_{"First"};
  RecordingClass second_{"Second"};
};

TEST_F(AudioFileIOStrategyRepositoryTest, ExtensionsMatchWithoutRegardToCase) {
  // One extension is registered in capitals and one in small letters, so case must be ignored on
  // the registering side as well as in the URL.
  repository_.registerStrategy(first_.strategyClass(), std::vector<std::string>{"FLAC", "m4a"});
  for (const char* url : {"file:///Music/Song.FLAC", "file:///Music/song.flac", "file:///Music/a.M4A"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(repository_.isSupported(url));
    auto strategy = repository_.strategyForTrackContext(contextFor(url), nullptr);
    ASSERT_TRUE(strategy);
    EXPECT_EQ(strategy->fileUrl(), url);
  }
  EXPECT_TRUE(repository_.isSupportedPath("/Music/Song.Flac"));
  EXPECT_FALSE(repository_.isSupportedPath("/Music/Song.wav"));
}

TEST_F(AudioFileIOStrategyRepositoryTest, WithoutARegisteredExtensionNothingIsSupported) {
  repository_.registerStrategy(first_.strategyClass(), std::vector<std::string>{"flac"});
  // Near misses: a name equal to the extension but without a dot, a trailing dot, a hidden file
  // whose only dot leads the name, and "Song.flac.part", where only the last suffix, "part",
  // counts.
  for (const char* url :
       {"file:///Music/flac", "file:///Music/Song", "file:///Music/Song.", "file:///Music/.flac",
        "file:///Music/Song.mp3", "file:///Music/Song.flac.part", "", "flac"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(repository_.isSupported(url));
    EXPECT_FALSE(repository_.strategyForTrackContext(contextFor(url), nullptr));
  }
  // Zero builds show that the nulls came from the lookup and not from a builder that failed.
  EXPECT_EQ(first_.builds, 0);
  // An unregistered extension answers null without a log line.
  logger_->clear();
  EXPECT_FALSE(repository_.strategyForTrackContext(contextFor("file:///Music/Song.mp3"), nullptr));
  EXPECT_EQ(first_.builds, 0);
  EXPECT_TRUE(logger_->messages().empty());
}

TEST_F(AudioFileIOStrategyRepositoryTest, TheLastRegistrationOfAnExtensionWins) {
  repository_.registerStrategy(first_.strategyClass(), std::vector<std::string>{"flac", "wav"});
  // "FLAC" replaces the earlier "flac", but extension by extension: "wav" stays with the first
  // class.
  repository_.registerStrategy(second_.strategyClass(), std::vector<std::string>{"FLAC"});
  auto flac = std::dynamic_pointer_cast<RecordingStrategy>(
      repository_.strategyForTrackContext(contextFor("file:///a.flac"), nullptr));
  auto wav = std::dynamic_pointer_cast<RecordingStrategy>(
      repository_.strategyForTrackContext(contextFor("file:///a.wav"), nullptr));
  ASSERT_TRUE(flac && wav);
  EXPECT_EQ(flac->builder_, "Second");
  EXPECT_EQ(wav->builder_, "First");
}

TEST_F(AudioFileIOStrategyRepositoryTest, ANullListRegistersNothing) {
  repository_.registerStrategy(first_.strategyClass(), std::nullopt);
  EXPECT_FALSE(repository_.isSupported("file:///a.flac"));
}

TEST_F(AudioFileIOStrategyRepositoryTest, RemoteURLsYieldNoReaderButAreJudgedByExtension) {
  repository_.registerStrategy(first_.strategyClass(), std::vector<std::string>{"flac"});
  const std::string remote = "https://example.org/music/Song.FLAC?token=1#t";
  // The query and fragment are cut before the extension is read, leaving "Song.FLAC". This answer
  // therefore doesn't promise a reader: the next lookup refuses the same URL because of its
  // scheme.
  EXPECT_TRUE(repository_.isSupported(remote));
  EXPECT_FALSE(repository_.strategyForTrackContext(contextFor(remote), nullptr));
  EXPECT_EQ(first_.builds, 0);
  EXPECT_EQ(logger_->count("Attempting to get strategy for non-file URL."), 1u);
  // A null context takes the same path as a remote URL, hence the second log line.
  EXPECT_FALSE(repository_.strategyForTrackContext(nullptr, nullptr));
  EXPECT_EQ(logger_->count("Attempting to get strategy for non-file URL."), 2u);
}

TEST_F(AudioFileIOStrategyRepositoryTest, PassesBothArgumentsAndAFailedOpenThrough) {
  repository_.registerStrategy(first_.strategyClass(), std::vector<std::string>{"flac"});
  auto context = contextFor("file:///Music/My%20Song.flac");
  auto strategy =
      std::dynamic_pointer_cast<RecordingStrategy>(repository_.strategyForTrackContext(context, nullptr));
  ASSERT_TRUE(strategy);
  // Pointer equality: the reader holds the very context passed in, not a copy.
  EXPECT_EQ(strategy->context_, context);
  EXPECT_EQ(strategy->capability_, nullptr);

  first_.opens = false;
  EXPECT_FALSE(repository_.strategyForTrackContext(context, nullptr));
  // One successful build and one failed one for the same context: the first reader was not kept
  // and handed out again.
  EXPECT_EQ(first_.builds, 2);
}

TEST_F(AudioFileIOStrategyRepositoryTest, StrategyForURLNeedsAClassWithAURLInitialiser) {
  repository_.registerStrategy(first_.strategyClass(), std::vector<std::string>{"flac"});
  // The extension is registered, but the lookup by URL does not fall back on the track context
  // builder.
  EXPECT_FALSE(repository_.strategyForURL("file:///a.flac"));

  AudioFileIOStrategyClass withInit = second_.strategyClass();
  withInit.initWithURL = [](const std::string& url) -> std::shared_ptr<AudioFileIOStrategy> {
    // The URL is wrapped in a context because `fileUrl()` reads it from there.
    return std::make_shared<RecordingStrategy>("init", std::make_shared<SimpleTrackContext>(url), nullptr);
  };
  repository_.registerStrategy(withInit, std::vector<std::string>{"wav"});
  auto strategy = repository_.strategyForURL("file:///a.WAV");
  ASSERT_TRUE(strategy);
  EXPECT_EQ(strategy->fileUrl(), "file:///a.WAV");
  EXPECT_FALSE(repository_.strategyForURL("https://example.org/a.wav"));
}

TEST(AudioFileIOStrategyRepositoryExtension, IsTheLastComponentsSuffixInLowerCase) {
  struct Case {
    const char* input;
    const char* extension;
  };
  // Percent escapes are decoded before the split, so "odd%2Eaiff" becomes "odd.aiff" and gives
  // "aiff". A dot in a parent folder does not count, and a slash at the end is dropped, so
  // "folder.flac/" still gives "flac".
  const Case cases[] = {
      {"file:///Music/Song.FLAC", "flac"},
      {"file:///Music/Dir.d/Song", ""},
      {"file:///Music/A%20B.m4a", "m4a"},
      {"file:///Music/odd%2Eaiff", "aiff"},
      {"file://localhost/Music/x.Mp3", "mp3"},
      {"/Music/x.tar.GZ", "gz"},
      {"/Music/.hidden", ""},
      {"/Music/trailing.", ""},
      {"/Music/folder.flac/", "flac"},
      {"https://host/a.wav?x=1.mp3", "wav"},
      {"https://host/a.caf#frag.mp3", "caf"},
      {"https://host", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(AudioFileIOStrategyRepository::pathExtensionOf(c.input), c.extension);
  }
}

}  // namespace
}  // namespace orvalis
