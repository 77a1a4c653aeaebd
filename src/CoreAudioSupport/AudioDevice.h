#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreAudioSupport/AudioDeviceNotificationDelegate.h"
#include "CoreAudioSupport/AudioDeviceVolumeControl.h"
#include "CoreAudioSupport/AudioFormat.h"
#include "CoreAudioSupport/AudioStream.h"
#include "CoreAudioSupport/OutputDevice.h"
#include "platform/foundation/Clock.h"
#include "platform/hal/AudioHardware.h"

namespace orvalis {

// The system's picture of one output device: its streams and stereo pair,
// its rates and formats, and every change made to it, each confirmed by the
// device's own notification before the next one is made.
//
// Built only through buildWithAudioDeviceID and held by shared_ptr (the
// device-removal work keeps it alive until it has run).
class AudioDevice final : public OutputDevice, public std::enable_shared_from_this<AudioDevice> {
 public:
  static constexpr std::array<int64_t, 10> SAMPLE_RATES{44100,  48000,  88200,  96000,  176400,
                                                        192000, 352800, 384000, 705600, 768000};

  // Bits of pendingConfigurationMask.
  static constexpr int64_t kHogModeChange = 1;
  static constexpr int64_t kPhysicalFormatChange = 2;
  static constexpr int64_t kBufferSizeChange = 4;
  static constexpr int64_t kSampleRateChange = 8;
  static constexpr int64_t kRunningChange = 16;

  // How long a handshake waits for its confirmation after each signal.
  static constexpr ProcessClock::duration kConfirmationTimeout = std::chrono::seconds(2);

  // Any thread. Null when the device has no stream that can carry two
  // channels. The delegate is not owned and must outlive the device.
  static std::shared_ptr<AudioDevice> buildWithAudioDeviceID(AudioObjectID deviceId,
                                                             AudioDeviceNotificationDelegate* delegate);
  // Stops a started I/O procedure and destroys it, and removes the listener,
  // before anything they use is freed.
  ~AudioDevice() override;
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;

  // OutputDevice.
  bool start(AudioDeviceIOCallback callback) override;
  bool startOnQueue(AudioDeviceIOCallback callback, IODispatchQueue* queue) override;
  void stop() override;
  void shutdown() override;
  std::vector<AudioFormat> allFormats() const override;
  void configureWithFormat(const AudioFormat& format) override;
  std::string uid() const override { return uid_; }
  std::string modelUid() const override { return modelUid_; }
  std::string name() const override { return name_; }
  AudioFormat physicalFormat() const override;
  AudioFormat virtualFormat() const override;
  int64_t bufferSize() const override;
  int64_t sampleRate() const override;
  std::vector<int64_t> supportedSampleRates() const override;
  bool isHogged() const override;
  bool isIntegerModeCapable() const override;
  bool isIntegerMode() const override;
  int64_t leftChannel() const override { return leftChannel_; }
  int64_t rightChannel() const override { return rightChannel_; }
  std::shared_ptr<OutputStream> leftStream() const override { return leftStream_; }
  std::shared_ptr<OutputStream> rightStream() const override { return rightStream_; }
  uint32_t totalChannels() const override;
  AudioBufferListPtr streamConfiguration() const override;
  bool running() const override { return running_.load(); }
  std::shared_ptr<OutputDeviceVolumeControl> volumeControl() const override { return volumeControl_; }

  // Queries. Any thread.
  AudioObjectID deviceId() const { return deviceId_; }
  // nullopt when the ranges cannot be read.
  std::optional<std::vector<AudioValueRange>> readSampleRates() const;
  AudioValueRange bufferSizeRange() const;
  bool isAirPlay() const;
  std::string description() const;
  const std::vector<std::shared_ptr<AudioStream>>& allStreams() const { return allStreams_; }
  const std::shared_ptr<AudioStream>& leftAudioStream() const { return leftStream_; }
  const std::shared_ptr<AudioStream>& rightAudioStream() const { return rightStream_; }
  const AudioFormat& originalFormat() const { return originalFormat_; }
  int32_t hoggingProcess() const { return hoggingProcess_.load(); }
  AudioDeviceNotificationDelegate* delegate() const { return delegate_.load(); }
  // Main thread: the device tells `delegate` nothing more (it is going away
  // or has forgotten the device). Another delegate stays.
  void detachDelegate(AudioDeviceNotificationDelegate* delegate);

  // Set by the locator after construction; main thread, read anywhere.
  bool isOutputDevice() const { return isOutputDevice_.load(); }
  void setIsOutputDevice(bool value) { isOutputDevice_.store(value); }

  // The change handshake: runs the change under the device's lock and waits
  // until the notifications of the mask's bits arrive, at most
  // kConfirmationTimeout after each signal. True when the change was applied
  // (change() answered true) and no bit is pending at the end. Any thread
  // but the notification and I/O threads; blocks.
  //
  // With isApplied, a confirmation counts only when isApplied() answers true
  // (read from the device): a notification left over from an earlier change
  // (a rate change announces every stream's format too) must not end the
  // wait for this one.
  bool configureDACWithMask(int64_t mask, const std::function<bool()>& change,
                            const std::function<bool()>& isApplied = nullptr);
  // AudioObjectSetPropertyData on the device. Any thread.
  OSStatus setProperty(const AudioObjectPropertyAddress& address, uint32_t size, const void* data);
  // The pid holding exclusive access (-1 free), also stored for isHogged.
  // Any thread.
  int32_t readExclusivePid();
  // Any thread but the notification and I/O threads; blocks for the handshake.
  void acquireExclusiveAccess();
  void releaseExclusiveAccess();

  // The one listener of every device; clientData is the device.
  static OSStatus AOPropertyListenerProc(AudioObjectID object, uint32_t numberAddresses,
                                         const AudioObjectPropertyAddress* addresses, void* clientData);
  // Registers the listener on the device's change, removal, overload and
  // running properties and on every stream's physical format. Registering
  // again is harmless; after unregistering returns no listener call runs.
  // Any thread but the notification thread.
  void registerPropertyListener();
  void unregisterPropertyListener();

  // I/O cycle usage by the ioCycleUsageLevel setting; any other level is
  // full use.
  static constexpr std::array<float, 6> IO_CYCLE_USAGES{0.1f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  static float ioCycleUsageForLevel(int64_t level);

  // The steps of a configuration and of a restoration, in their order. Main
  // thread; each change blocks for its confirmation.
  void configureUsingStreamFormat(const AudioFormat& format);
  void configureStreamUsage();
  void configureBufferSize();
  void configureIOCycleUsage();
  void restoreStreamFormat();
  void restoreBufferSize();
  // Rate, then the physical format of every stream; the failure message says
  // which of the two sequences it belongs to.
  void applyStreamFormat(const AudioFormat& format, bool restoring);

  // Configuration state. Main thread.
  bool started() const { return started_.load(); }
  bool hasStickyBufferSizeRange() const { return hasStickyBufferSizeRange_; }
  int64_t originalBufferSize() const { return originalBufferSize_; }

  // For tests: the mask the handshake is waiting on.
  int64_t pendingConfigurationMask() const;

  // Construction steps, in their order; public as the device model's parts.
  // Called while the object is built, before it is shared with other threads.
  void readName();
  void readUID();
  void readModelUID();
  void readStereoChannels();
  void readExtraInfo() {}
  std::vector<std::shared_ptr<AudioStream>> loadAllStreams() const;
  void readAudioStreams();

 private:
  struct Passkey {};

 public:
  AudioDevice(Passkey, AudioObjectID deviceId, AudioDeviceNotificationDelegate* delegate);

 private:
  bool initWithDeviceId();
  static OSStatus IOProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* inputData,
                         const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                         const AudioTimeStamp* outputTime, void* clientData);
  void queueRemoval();
  static void noteOverload();
  bool isRunningOnDevice() const;
  void stopLocked();
  bool isIntegerModeCapableFromRegistry() const;

  std::atomic<bool> isOutputDevice_{false};
  // Set at the end of a configuration, cleared by shutdown (main thread);
  // read by the destructor, wherever the last holder lets go.
  std::atomic<bool> started_{false};
  // Main thread: configuration and shutdown.
  bool hasStickyBufferSizeRange_ = false;
  int64_t originalBufferSize_ = 0;
  // Written by start and stop (under ioLock_), read by any thread.
  std::atomic<bool> running_{false};
  const AudioObjectID deviceId_;
  // Written once per read by readExclusivePid (any thread), read by isHogged.
  std::atomic<int32_t> hoggingProcess_{0};
  // Set during construction, read-only afterwards.
  std::string name_, uid_, modelUid_;
  std::vector<std::shared_ptr<AudioStream>> allStreams_;
  std::shared_ptr<AudioDeviceVolumeControl> volumeControl_;
  AudioFormat originalFormat_;
  std::shared_ptr<AudioStream> leftStream_, rightStream_;
  int64_t leftChannel_ = 0, rightChannel_ = 0;

  // The handshake: pendingConfigurationMask_ is written by the waiter and by
  // the listener (notification thread), both under conditionLock_, and the
  // listener signals under it, so no confirmation is lost.
  mutable std::mutex conditionLock_;
  std::condition_variable condition_;
  int64_t pendingConfigurationMask_ = 0;

  // Written on the main thread (construction, detachDelegate), read there by
  // the queued removal work and anywhere through delegate().
  std::atomic<AudioDeviceNotificationDelegate*> delegate_;

  // I/O: serialises start, stop and teardown (preout worker queue, main
  // thread). callback_ is written before the procedure exists and read by
  // IOProc on the I/O thread only while it does.
  std::mutex ioLock_;
  AudioDeviceIOCallback callback_;
  ScopedIOProcID ioProcId_;

  std::mutex listenerLock_;
  bool listenerRegistered_ = false;  // under listenerLock_
};

}  // namespace orvalis
