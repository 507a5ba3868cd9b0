// Scripted stand-ins for the desktop services the commands use: file dialogs that answer
// from a script, an opener and a program runner that record what they were asked. Every
// one records its calls and is safe to use from the pool's threads.
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/result.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/page_printer.hpp"
#include "platform/program_runner.hpp"

namespace zephlor::test {

// Answers each dialog with the next scripted answer; a dialog with none left is dismissed.
class ScriptedDialogs : public platform::FileDialogs {
 public:
  // The next dialog chooses `path`.
  void choose(std::filesystem::path path) {
    std::lock_guard lock(mu_);
    answers_.emplace_back(std::move(path));
  }
  // The next dialog is dismissed.
  void dismiss() {
    std::lock_guard lock(mu_);
    answers_.emplace_back(std::nullopt);
  }
  std::optional<std::filesystem::path> show(const platform::DialogRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (answers_.empty()) return std::nullopt;
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  std::vector<platform::DialogRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<platform::DialogRequest> requests_;
};

// Records every target; fails with the text set by fail_with while one is set.
class RecordingOpener : public platform::Opener {
 public:
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  Status<> open(const std::string& target) override {
    std::lock_guard lock(mu_);
    opened_.push_back(target);
    if (failure_) return make_err(*failure_);
    return ok_status();
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
  std::vector<std::string> opened_;
};

// Records every run and answers with the scripted outcome (exit code 0 by default).
class ScriptedRunner : public platform::ProgramRunner {
 public:
  struct Run {
    std::string program;
    std::vector<std::string> args;
  };
  void answer(Result<int> outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
  }
  Result<int> run(const std::string& program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    runs_.push_back({program, args});
    return outcome_;
  }
  std::vector<Run> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  mutable std::mutex mu_;
  Result<int> outcome_ = 0;
  std::vector<Run> runs_;
};

// Prints by writing a small stand-in file at once, or as scripted: fails to start, ends
// with an error, or drops the job without a word. Records every request.
class ScriptedPrinter : public platform::PagePrinter {
 public:
  enum class Outcome { write, start_failure, print_failure, drop };
  struct Request {
    std::string label;
    std::string path;
    platform::PdfPrintSettings settings;
  };
  void answer(Outcome outcome) {
    std::lock_guard lock(mu_);
    outcome_ = outcome;
  }
  Status<> print_to_pdf(const std::string& label, const std::string& path, const platform::PdfPrintSettings& settings,
                        platform::PdfPrintCallbacks callbacks) override {
    Outcome outcome;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({label, path, settings});
      outcome = outcome_;
    }
    switch (outcome) {
      case Outcome::write:
        std::ofstream(path, std::ios::binary) << "%PDF-1.4\n%%EOF\n";
        callbacks.finished(std::nullopt, true);
        break;
      case Outcome::start_failure:
        callbacks.start_failed("no printer");
        break;
      case Outcome::print_failure:
        callbacks.finished(std::string("disk full"), false);
        break;
      case Outcome::drop:
        break;
    }
    return ok_status();
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  Outcome outcome_ = Outcome::write;
  std::vector<Request> requests_;
};

}  // namespace zephlor::test
