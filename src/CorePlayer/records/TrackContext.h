#pragma once

#include <string>
#include <utility>

#include "CorePlayer/records/FileURL.h"

namespace orvalis {

// One track as the library-player side describes it. The player and the
// chain only read it; whoever builds it (the library-player side, a tool)
// fills it first. Not guarded: build it on one thread, then hand it on.
//
// `url` is a file URL string ("file:///Music/A%20Song.m4a"), the form in
// which the library player reports locations and the settings store keeps
// URLs; an absolute path is accepted as well. Readers open filePath().
class TrackContext {
 public:
  virtual ~TrackContext() = default;

  virtual std::string url() const = 0;
  virtual void setUrl(std::string url) = 0;
  virtual bool invertPolarity() const = 0;
  virtual void setInvertPolarity(bool value) = 0;
  // Set from the track's options; nothing in the player acts on it.
  virtual bool invertChannels() const = 0;
  virtual void setInvertChannels(bool value) = 0;
  virtual bool monophonic() const = 0;
  virtual void setMonophonic(bool value) = 0;
  virtual bool doNotUpsample() const = 0;
  virtual void setDoNotUpsample(bool value) = 0;
  // Software gain in decibels; 0 means none.
  virtual double volumeAdjustment() const = 0;
  virtual void setVolumeAdjustment(double decibels) = 0;
  // Seconds from the start of the file; 0 is the beginning.
  virtual double startTime() const = 0;
  virtual void setStartTime(double seconds) = 0;
  // Seconds from the start of the file; 0 or less is the end of the file.
  virtual double stopTime() const = 0;
  virtual void setStopTime(double seconds) = 0;

  // The file-system path of url(); empty when url() names no local file.
  std::string filePath() const { return filePathFromURL(url()); }
};

// The plain TrackContext: one field per property. A new one has no URL, all
// flags false and all numbers 0.
class SimpleTrackContext final : public TrackContext {
 public:
  SimpleTrackContext() = default;
  explicit SimpleTrackContext(std::string url) : url_(std::move(url)) {}
  SimpleTrackContext(const SimpleTrackContext&) = delete;
  SimpleTrackContext& operator=(const SimpleTrackContext&) = delete;

  std::string url() const override { return url_; }
  void setUrl(std::string url) override { url_ = std::move(url); }
  bool invertPolarity() const override { return invertPolarity_; }
  void setInvertPolarity(bool value) override { invertPolarity_ = value; }
  bool invertChannels() const override { return invertChannels_; }
  void setInvertChannels(bool value) override { invertChannels_ = value; }
  bool monophonic() const override { return monophonic_; }
  void setMonophonic(bool value) override { monophonic_ = value; }
  bool doNotUpsample() const override { return doNotUpsample_; }
  void setDoNotUpsample(bool value) override { doNotUpsample_ = value; }
  double volumeAdjustment() const override { return volumeAdjustment_; }
  void setVolumeAdjustment(double decibels) override { volumeAdjustment_ = decibels; }
  double startTime() const override { return startTime_; }
  void setStartTime(double seconds) override { startTime_ = seconds; }
  double stopTime() const override { return stopTime_; }
  void setStopTime(double seconds) override { stopTime_ = seconds; }

 private:
  std::string url_;
  bool invertPolarity_ = false;
  bool invertChannels_ = false;
  bool monophonic_ = false;
  bool doNotUpsample_ = false;
  double volumeAdjustment_ = 0;
  double startTime_ = 0;
  double stopTime_ = 0;
};

}  // namespace orvalis
