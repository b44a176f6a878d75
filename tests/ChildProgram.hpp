#pragma once
// A program of the suite in a process of its own: forked from the test, so it starts with what the
// test process had settled at that moment (keep that nothing), and runs one command at a time. A
// command is a list of words sent as one tab-separated line; the child answers with one line. Inside
// the child, tell() and hear() let code the command runs (a hook) talk to the test midway.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProgram {
public:
    using Words = std::vector<std::string>;
    using Serve = std::function<std::string(const Words& words)>;

    explicit ChildProgram(const Serve& serve) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Nothing of the test's other descriptors: another child's pipe kept open here would
            // never let that child see its end.
            keepOnly(toChild[0], fromChild[1]);
            in() = toChild[0];
            out() = fromChild[1];
            for (std::string line; readLine(in(), line);) tell(serve(split(line)));
            ::_exit(0);  // no test framework teardown in the copy
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        to_ = toChild[1];
        from_ = fromChild[0];
    }
    ~ChildProgram() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return pid_ > 0; }

    // Ends the child (it sees its input close) and waits for it: a program that quits.
    void end() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Sends the command and waits for the child's next line (no time limit: a child that never
    // answers is a failure the test run's own limit reports).
    std::string ask(const Words& words) {
        std::string line;
        for (std::size_t i = 0; i < words.size(); ++i) line += (i ? "\t" : "") + words[i];
        line += '\n';
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "<gone>";
        return hearFrom(from_);
    }
    // The child's next line without sending anything.
    std::string next() { return hearFrom(from_); }

    // Inside the child: a line to the test, and the test's next line.
    static void tell(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(out(), text.data(), text.size()) < 0) ::_exit(1);
    }
    static std::string hear() {
        std::string line;
        if (!readLine(in(), line)) ::_exit(0);
        return line;
    }

private:
    static int& in() {
        static int fd = -1;
        return fd;
    }
    static int& out() {
        static int fd = -1;
        return fd;
    }
    static void keepOnly(int a, int b) {
        std::vector<int> open;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (const dirent* e = ::readdir(d)) open.push_back(std::atoi(e->d_name));
            ::closedir(d);
        }
        for (int fd : open)
            if (fd > 2 && fd != a && fd != b) ::close(fd);
    }
    static bool readLine(int fd, std::string& line) {
        line.clear();
        for (char c;;) {
            const ssize_t n = ::read(fd, &c, 1);
            if (n <= 0) return false;
            if (c == '\n') return true;
            line += c;
        }
    }
    static std::string hearFrom(int fd) {
        std::string line;
        return readLine(fd, line) ? line : "<gone>";
    }
    static Words split(const std::string& line) {
        Words words(1);
        for (char c : line) {
            if (c == '\t')
                words.emplace_back();
            else
                words.back() += c;
        }
        return words;
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

}  // namespace testsupport
