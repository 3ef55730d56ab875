// A job's child process as the dashboard's event loop sees it: its two output streams read without
// blocking the loop, its end awaited, and a stop that asks first and kills later. Everything is
// called on the loop's thread and every completion runs there. One implementation per system:
// job_child_posix.cpp (pipes and a pidfd watched by the loop), job_child_windows.cpp (pipes and
// the process read by helper threads that post to the loop).
#pragma once
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/process.h"

namespace vantle::dashboard {

struct JobChild {
  explicit JobChild(boost::asio::io_context& loop);
  ~JobChild();
  JobChild(const JobChild&) = delete;
  JobChild& operator=(const JobChild&) = delete;

  // Starts the command with its output piped. Throws vantle::Error.
  void start(const process::Options& options);
  // Reads what stream `which` (0 stdout, 1 stderr) has next; an error (the end included) ends it.
  using ReadDone = std::function<void(const boost::system::error_code&, std::string_view data)>;
  void read(int which, ReadDone done);
  void closeStream(int which);
  // Calls `done` once the child has ended; `exited` and `exitCode` are set by then.
  void watchExit(std::function<void()> done);
  // Asks the child to stop and kills it `killAfterMs` later unless it ended. False when it was
  // asked already.
  bool stop(int64_t killAfterMs);
  // Ends all watching (the child itself is left alone).
  void close();

  std::array<bool, 2> open{true, true};
  bool exited = false;
  int exitCode = 0;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantle::dashboard
