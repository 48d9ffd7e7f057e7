/*
 * Replays scripted scenarios against the pool's decision core and compares each answer, as text,
 * with the expected one. A test hands its scenarios to the free function play, which builds one
 * Player per scenario; the Player turns an event string into a call on its core at a made-up time
 * and renders the result through describe, list and ms. The core carries its state from step to
 * step, so the order matters: a worker asks with next, reports acquired for the job it got, then
 * ran, and asks again. Times are passed in rather than read from a clock, so exact millisecond
 * edges can be checked.
 */
#include "db/pool_core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The pool's decisions, played through with made-up times. Each scenario is a
// list of events at a millisecond since the start, with the core's answer
// written out as text:
//
//   submit                 -> "job 2 start 1 wake 1 watch" (parts as they apply)
//   next W                 -> "wait until T" | "close" | "fail job J" | "exit" | "open by T" |
//                             "acquire job J by T" [+ " check held" | " retire held"]
//   acquired W reused|opened|failed -> "" | "slow Nms over Mms"
//   opened W ok|failed     -> "" | "start W"
//   ran W kept|lost        -> ""
//   expire                 -> "expired J... ; next T" ("none" for an empty part)
//   stop                   -> "closed J...; wake W..."
//   count                  -> "workers N queued M"

namespace {

using namespace std::chrono_literals;
using Core = db::PoolCore;
using Time = Core::Time;

// Counts from the default-constructed Time, the same zero that ms() subtracts. Both must keep the
// same origin, or every time in an answer would be shifted.
Time at(int ms) { return Time{} + std::chrono::milliseconds(ms); }

// Inverse of at() for whole milliseconds; a finer part would be cut off by the cast. A job
// submitted at(0) with a 10 s acquire timeout has its deadline printed as "10000".
std::string ms(Time t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - Time{}).count());
}

template <class Seq>
std::string list(const Seq& items) {
  // An empty list gets a word of its own, so that "expired none; next 1010" still has something in
  // each place. Tickets 2 and 3 come out as "2 3", in the order the core returned them, which lets
  // scenarios check that order too.
  if (items.empty()) return "none";
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += std::to_string(item);
  }
  return out;
}

// Picks the text by the type the variant holds. There is no catch-all lambda, so an action type
// without a matching one fails to compile instead of printing something vague. std::visit needs
// the same return type from every lambda, which is why the fixed words are wrapped in std::string.
std::string describe(const Core::Action& action) {
  return std::visit(overloaded{
                        [](const Core::Wait& a) { return "wait until " + ms(a.until); },
                        [](const Core::Close&) { return std::string("close"); },
                        [](const Core::Fail& a) { return "fail job " + std::to_string(a.ticket); },
                        [](const Core::Exit&) { return std::string("exit"); },
                        [](const Core::Open& a) { return "open by " + ms(a.deadline); },
                        [](const Core::Acquire& a) {
                          std::string out =
                              "acquire job " + std::to_string(a.ticket) + " by " + ms(a.deadline);
                          // The suffix tells what to do with the connection the worker already
                          // holds. No suffix is an answer of its own: in the scenarios it is what
                          // a worker without a connection gets, such as one just started or one
                          // whose last job lost its connection.
                          if (a.held == Core::Held::check) out += " check held";
                          if (a.held == Core::Held::retire) out += " retire held";
                          return out;
                        },
                    },
                    action);
}

// Plays events against one core and answers with their text.
class Player {
 public:
  // The settings are fixed for the Player's life, and tickets, worker ids and queued jobs build up
  // in this one core. Two scenarios must therefore not share a Player.
  explicit Player(db::PoolSettings settings) : core_(settings) {}

  // Splits the event at blanks: the first word picks the call, and each branch reads just the
  // further words it needs. "acquired 1 reused" at 101 becomes core_.acquired(1, at(101), reused).
  // The time is not used by stop and count, whose calls take none.
  std::string play(int when, std::string_view event) {
    std::istringstream words{std::string(event)};
    std::string verb;
    words >> verb;
    Core::WorkerId worker = 0;
    const Time now = at(when);
    if (verb == "submit") {
      const auto q = core_.submit(now);
      std::string out = "job " + std::to_string(q.ticket);
      // start and wake are optional and are read only when set; the parts are appended in a fixed
      // order because the comparison is on the whole text. A bare "job 3" is a meaningful answer:
      // the job was queued and the caller has nobody to start, wake or set watching.
      if (q.start) out += " start " + std::to_string(*q.start);
      if (q.wake) out += " wake " + std::to_string(*q.wake);
      if (q.watch) out += " watch";
      return out;
    }
    if (verb == "next") {
      words >> worker;
      return describe(core_.next(worker, now));
    }
    if (verb == "acquired") {
      std::string how;
      words >> worker >> how;
      // Any word other than reused or opened counts as failed, so a scenario has to spell those
      // two exactly.
      const auto acquisition = how == "reused"   ? Core::Acquisition::reused
                               : how == "opened" ? Core::Acquisition::opened
                                                 : Core::Acquisition::failed;
      const auto slow = core_.acquired(worker, now, acquisition);
      // No value means the acquisition is not reported, and the step then expects an empty answer.
      // Otherwise both figures are printed, so a scenario checks the measured wait as well as the
      // limit it is held against.
      if (!slow) return "";
      return "slow " + std::to_string(slow->waited.count()) + "ms over " +
             std::to_string(slow->threshold.count()) + "ms";
    }
    if (verb == "opened") {
      std::string how;
      words >> worker >> how;
      // Success may bring the id of one more worker to start, because openings ahead go one after
      // another. With jobs still queued and room below the maximum, "opened 1 ok" answers "start
      // 2"; at the maximum the answer is empty.
      const auto more = core_.opened(worker, now, how == "ok");
      return more ? "start " + std::to_string(*more) : "";
    }
    if (verb == "ran") {
      std::string kept;
      words >> worker >> kept;
      // Gives no answer, so its effect shows in the same worker's following next: after "kept" it
      // may wait with its connection, after "lost" it has none and must open afresh or leave.
      core_.ran(worker, now, kept == "kept");
      return "";
    }
    if (verb == "expire") {
      const auto e = core_.expire(now);
      // next is the time at which expire wants to be called again. When it is unset there is
      // nothing left to watch, and a later submit has to answer "watch" to get the looking started
      // again.
      return "expired " + list(e.tickets) + "; next " + (e.next ? ms(*e.next) : "none");
    }
    if (verb == "stop") {
      const auto s = core_.stop();
      return "closed " + list(s.tickets) + "; wake " + list(s.wake);
    }
    if (verb == "count") {
      return "workers " + std::to_string(core_.workers()) + " queued " +
             std::to_string(core_.queued());
    }
    // The failure has to be recorded here, because the empty string returned below equals the
    // expected answer of steps that expect "", and the comparison in play would let it pass.
    ADD_FAILURE() << "unknown event " << event;
    return {};
  }

 private:
  Core core_;
};

// Filled by position as time, event, answer. Steps are played in the order listed and are not
// sorted by time, so a scenario must list them as they happen; several may share a millisecond, as
// when two jobs arrive at 0.
struct Step {
  int at;
  const char* event;
  const char* answer;
};

// The settings are an aggregate: {} keeps all defaults, and a designated initializer such as
// {.idle_timeout = 50ms} changes that one field. The expected times follow from these values, so
// changing a default in PoolSettings shifts answers in the scenarios that rely on it.
struct Scenario {
  const char* name;
  db::PoolSettings settings;
  std::vector<Step> steps;
};

// Stops a scenario at its first wrong answer: the rest would only echo it.
void play(const std::vector<Scenario>& scenarios) {
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // A fresh core for each scenario, so tickets and worker ids start again at 1 and nothing left
    // queued by the scenario before can leak in.
    Player player(scenario.settings);
    for (const auto& step : scenario.steps) {
      const std::string answer = player.play(step.at, step.event);
      if (answer != step.answer) {
        ADD_FAILURE() << "at " << step.at << "ms, " << step.event << "\n  answered: " << answer
                      << "\n  expected: " << step.answer;
        // Leaves just the loop over the steps; the remaining scenarios still run, and the trace
        // above puts the scenario's name into the failure.
        break;
      }
    }
  }
}

// Defaults: 10 connections, acquire 10s, idle 600s, lifetime 1800s, slow 2s.
db::PoolSettings one_connection() { return {.max_connections = 1}; }

// Two sums explain most times here. An acquire deadline is the job's arrival plus the acquire
// timeout, however late a worker takes it: submitted at 100 and taken at 101 gives 10100. A
// waiting worker's time is the end of its last job plus the idle timeout: 7 + 600000 gives 600007.
// Jobs are not bound to the worker started for them: whoever asks first gets the oldest, so worker
// 2 may take job 1.
TEST(pool_core_test, workers_and_arrival_order) {
  // A submit tries a waiting worker first, then a new one, and asks for a watch when neither is to
  // be had. With a maximum of 3 and workers 1 and 2 waiting, four jobs at 5 answer wake 1, wake 2,
  // start 3 and watch. Job 4 must not wake worker 1 a second time, although that worker has not
  // come back with next yet.
  play({
      {"the first job starts a worker that opens; the next job reuses its connection",
       {},
       {
           {0, "count", "workers 0 queued 0"},
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {5, "acquired 1 opened", ""},
           {7, "ran 1 kept", ""},
           {7, "next 1", "wait until 600007"},
           {100, "submit", "job 2 wake 1"},
           {101, "next 1", "acquire job 2 by 10100 check held"},
           {101, "acquired 1 reused", ""},
           {150, "ran 1 kept", ""},
           {150, "next 1", "wait until 600150"},
           {150, "count", "workers 1 queued 0"},
       }},
      {"waiting jobs are served in arrival order",
       one_connection(),
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {1, "acquired 1 opened", ""},
           {2, "submit", "job 2 watch"},
           {3, "submit", "job 3"},
           {4, "submit", "job 4"},
           {10, "ran 1 kept", ""},
           {10, "next 1", "acquire job 2 by 10002 check held"},
           {10, "acquired 1 reused", ""},
           {11, "ran 1 kept", ""},
           {11, "next 1", "acquire job 3 by 10003 check held"},
           {11, "acquired 1 reused", ""},
           {12, "ran 1 kept", ""},
           {12, "next 1", "acquire job 4 by 10004 check held"},
       }},
      {"no more workers than the maximum",
       {.max_connections = 2},
       {
           {0, "submit", "job 1 start 1"},
           {0, "submit", "job 2 start 2"},
           {0, "submit", "job 3 watch"},
           {0, "count", "workers 2 queued 3"},
           {1, "next 2", "acquire job 1 by 10000"},
           {1, "next 1", "acquire job 2 by 10000"},
           {2, "submit", "job 4"},
       }},
      {"a maximum of zero connections counts as one",
       {.max_connections = 0},
       {
           {0, "submit", "job 1 start 1"},
           {0, "submit", "job 2 watch"},
       }},
      {"a waiting worker takes a new job before another starts, and is woken once",
       {.max_connections = 3},
       {
           {0, "submit", "job 1 start 1"},
           {0, "submit", "job 2 start 2"},
           {0, "next 1", "acquire job 1 by 10000"},
           {0, "next 2", "acquire job 2 by 10000"},
           {1, "acquired 1 opened", ""},
           {1, "acquired 2 opened", ""},
           {2, "ran 1 kept", ""},
           {2, "ran 2 kept", ""},
           {2, "next 1", "wait until 600002"},
           {2, "next 2", "wait until 600002"},
           {5, "submit", "job 3 wake 1"},
           {5, "submit", "job 4 wake 2"},
           {5, "submit", "job 5 start 3"},
           {5, "submit", "job 6 watch"},
       }},
      {"a worker started for a job that another worker took leaves again",
       {.max_connections = 2},
       {
           {0, "submit", "job 1 start 1"},
           {0, "submit", "job 2 start 2"},
           {0, "next 1", "acquire job 1 by 10000"},
           {1, "acquired 1 opened", ""},
           {2, "ran 1 kept", ""},
           {2, "next 1", "acquire job 2 by 10000 check held"},
           {3, "next 2", "exit"},
           {3, "count", "workers 1 queued 0"},
       }},
      {"a spurious wake-up finds nothing to do and waits again",
       one_connection(),
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {0, "acquired 1 opened", ""},
           {0, "ran 1 kept", ""},
           {0, "next 1", "wait until 600000"},
           {30, "next 1", "wait until 600000"},
       }},
  });
}

// The deadline itself already counts as too late. Job 2, submitted at 10 with a 1000 ms timeout,
// survives expire at 1009 and is expired at 1010; a worker asking at 1010 likewise gets "fail job
// 2", while job 3, due at 1020, can still be acquired at 1019. After failing a job the worker asks
// again, since more may be queued.
TEST(pool_core_test, acquire_timeouts) {
  // While a next look is pending, new jobs need no watch: that look is at most one timeout away,
  // so a job arriving later cannot be due before it. Expiring the last job at 1010 therefore still
  // gives 2010; job 3, submitted at 1500, is found then and gets its own look at 2500. Only after
  // "next none" does a waiting job answer "watch" again.
  play({
      {"a waiting job times out although no connection frees up",
       {.max_connections = 1, .acquire_timeout = 1000ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 1000"},
           {1, "acquired 1 opened", ""},
           {10, "submit", "job 2 watch"},
           {10, "expire", "expired none; next 1010"},
           {1009, "expire", "expired none; next 1010"},
           {1010, "expire", "expired 2; next 2010"},
           {1010, "count", "workers 1 queued 0"},
           {2000, "ran 1 kept", ""},
           {2000, "next 1", "wait until 602000"},
           {2010, "expire", "expired none; next none"},
       }},
      {"jobs past their deadline all go at once, in arrival order",
       {.max_connections = 1, .acquire_timeout = 1000ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 1000"},
           {10, "submit", "job 2 watch"},
           {20, "submit", "job 3"},
           {500, "submit", "job 4"},
           {1020, "expire", "expired 2 3; next 1500"},
           {1020, "count", "workers 1 queued 1"},
       }},
      {"a worker fails a job it takes at or after its deadline",
       {.max_connections = 1, .acquire_timeout = 1000ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 1000"},
           {0, "acquired 1 opened", ""},
           {10, "submit", "job 2 watch"},
           {20, "submit", "job 3"},
           {1010, "ran 1 kept", ""},
           {1010, "next 1", "fail job 2"},
           {1019, "next 1", "acquire job 3 by 1020 check held"},
       }},
      {"a job a free worker takes is not watched",
       {.max_connections = 2, .acquire_timeout = 1000ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "submit", "job 2 start 2"},
           {0, "submit", "job 3 watch"},
           {0, "expire", "expired none; next 1000"},
       }},
      {"a backlog wakes the expirer once for the deadline it is not yet due to look at",
       {.max_connections = 1, .acquire_timeout = 1000ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 1000"},
           {10, "submit", "job 2 watch"},
           {20, "submit", "job 3"},
           {30, "submit", "job 4"},
           {1010, "expire", "expired 2; next 1020"},
           {1015, "submit", "job 5"},
           {1020, "expire", "expired 3; next 1030"},
           {1030, "expire", "expired 4; next 2015"},
           {2015, "expire", "expired 5; next 3015"},
       }},
      {"an emptied queue is looked at once more a time-out later; jobs queued by then are "
       "not watched",
       {.max_connections = 1, .acquire_timeout = 1000ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 1000"},
           {0, "acquired 1 opened", ""},
           {10, "submit", "job 2 watch"},
           {10, "expire", "expired none; next 1010"},
           {20, "ran 1 kept", ""},
           {20, "next 1", "acquire job 2 by 1010 check held"},
           {1010, "expire", "expired none; next 2010"},
           {1500, "submit", "job 3"},
           {2010, "expire", "expired none; next 2500"},
           {2500, "expire", "expired 3; next 3500"},
           {3500, "expire", "expired none; next none"},
           {3600, "submit", "job 4 watch"},
       }},
      {"once nothing is left to watch, the next job that has to wait is watched again",
       {.max_connections = 1, .acquire_timeout = 1000ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 1000"},
           {0, "acquired 1 opened", ""},
           {10, "submit", "job 2 watch"},
           {20, "ran 1 kept", ""},
           {20, "next 1", "acquire job 2 by 1010 check held"},
           {1010, "expire", "expired none; next none"},
           {1100, "submit", "job 3 watch"},
           {1200, "submit", "job 4"},
       }},
  });
}

// A held connection ends at the earlier of two times: its last job's end plus the idle timeout, or
// its opening plus the maximum lifetime. Opened at 0 and idle from 10, with limits of 50 and 30,
// it goes at min(60, 30) = 30. Using it moves the first time but not the second. A replacement
// opened at 102 with a lifetime of 100 starts a new count and ends at 202.
TEST(pool_core_test, connections_retire) {
  // After "close" the worker is still counted and asks once more. That is why job 2, arriving at
  // 61, starts, wakes and watches nobody: the closing worker takes it at 62, without a held
  // connection. If nothing is queued it exits, and the next job starts a worker under a new id.
  // With a job waiting at the end of the lifetime, the answer is a single "retire held" instead of
  // a separate close.
  play({
      {"an idle connection closes after the idle time-out, then its worker leaves",
       {.idle_timeout = 50ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {0, "acquired 1 opened", ""},
           {10, "ran 1 kept", ""},
           {10, "next 1", "wait until 60"},
           {59, "next 1", "wait until 60"},
           {60, "next 1", "close"},
           {61, "next 1", "exit"},
           {61, "count", "workers 0 queued 0"},
           {70, "submit", "job 2 start 2"},
       }},
      {"a job that arrives while the idle connection closes waits for that worker",
       {.idle_timeout = 50ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {0, "acquired 1 opened", ""},
           {10, "ran 1 kept", ""},
           {60, "next 1", "close"},
           {61, "submit", "job 2"},
           {62, "next 1", "acquire job 2 by 10061"},
       }},
      {"busy use does not extend a connection's life",
       {.max_lifetime = 100ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {0, "acquired 1 opened", ""},
           {5, "ran 1 kept", ""},
           {5, "next 1", "wait until 100"},
           {50, "submit", "job 2 wake 1"},
           {50, "next 1", "acquire job 2 by 10050 check held"},
           {50, "acquired 1 reused", ""},
           {60, "ran 1 kept", ""},
           {60, "next 1", "wait until 100"},
           {99, "submit", "job 3 wake 1"},
           {99, "next 1", "acquire job 3 by 10099 check held"},
           {99, "acquired 1 reused", ""},
           {99, "ran 1 kept", ""},
           {99, "next 1", "wait until 100"},
           {100, "submit", "job 4 wake 1"},
           {100, "next 1", "acquire job 4 by 10100 retire held"},
           {102, "acquired 1 opened", ""},
           {103, "ran 1 kept", ""},
           {103, "next 1", "wait until 202"},
       }},
      {"an idle connection closes at its maximum lifetime",
       {.idle_timeout = 50ms, .max_lifetime = 30ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {0, "acquired 1 opened", ""},
           {10, "ran 1 kept", ""},
           {10, "next 1", "wait until 30"},
           {30, "next 1", "close"},
       }},
      {"a connection its job broke is not kept",
       {},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {0, "acquired 1 opened", ""},
           {1, "ran 1 lost", ""},
           {1, "next 1", "exit"},
           {2, "submit", "job 2 start 2"},
           {2, "next 2", "acquire job 2 by 10002"},
       }},
      {"a job after a failed opening opens afresh; with nothing queued the worker leaves",
       one_connection(),
       {
           {0, "submit", "job 1 start 1"},
           {0, "submit", "job 2 watch"},
           {0, "next 1", "acquire job 1 by 10000"},
           {5, "acquired 1 failed", ""},
           {5, "ran 1 lost", ""},
           {5, "next 1", "acquire job 2 by 10000"},
           {6, "acquired 1 failed", ""},
           {6, "ran 1 lost", ""},
           {6, "next 1", "exit"},
       }},
      {"a held connection found dead and not replaced leaves the worker without one",
       {},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {0, "acquired 1 opened", ""},
           {1, "ran 1 kept", ""},
           {1, "next 1", "wait until 600001"},
           {5, "submit", "job 2 wake 1"},
           {5, "next 1", "acquire job 2 by 10005 check held"},
           {6, "acquired 1 failed", ""},
           {6, "ran 1 lost", ""},
           {6, "next 1", "exit"},
       }},
  });
}

// With open_ahead a new connection is opened before its worker takes a job,
// so jobs keep going to the connections already open.
TEST(pool_core_test, opening_ahead) {
  // The open deadline is that of the oldest job still queued, yet the job stays free for others:
  // worker 2 opens by 10006 for job 2, worker 1 takes that job at 8, and worker 2 finds an empty
  // queue at 900 and waits. Once opened, the connection counts as held, so the job that follows is
  // "check held" and reported as reused. After a failed opening the plain "acquire" makes the job
  // try for itself, so that the error has a receiver. An outlived connection gets "close" here,
  // not "retire held", because the new one must be open before the job is taken.
  play({
      {"jobs go to the open connection while a new one opens ahead",
       {.open_ahead = true},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "open by 10000"},
           {5, "opened 1 ok", ""},
           {5, "next 1", "acquire job 1 by 10000 check held"},
           {5, "acquired 1 reused", ""},
           {6, "submit", "job 2 start 2"},
           {6, "next 2", "open by 10006"},
           {7, "submit", "job 3 watch"},
           {8, "ran 1 kept", ""},
           {8, "next 1", "acquire job 2 by 10006 check held"},
           {8, "acquired 1 reused", ""},
           {9, "ran 1 kept", ""},
           {9, "next 1", "acquire job 3 by 10007 check held"},
           {9, "acquired 1 reused", ""},
           {10, "ran 1 kept", ""},
           {10, "next 1", "wait until 600010"},
           {900, "opened 2 ok", ""},
           {900, "next 2", "wait until 600900"},
           {901, "count", "workers 2 queued 0"},
       }},
      {"no worker starts while one opens; its opening brings the next",
       {.max_connections = 3, .open_ahead = true},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "open by 10000"},
           {1, "submit", "job 2 watch"},
           {2, "submit", "job 3"},
           {3, "submit", "job 4"},
           {50, "opened 1 ok", "start 2"},
           {50, "next 1", "acquire job 1 by 10000 check held"},
           {50, "next 2", "open by 10001"},
           {51, "submit", "job 5"},
           {90, "opened 2 ok", "start 3"},
           {90, "next 2", "acquire job 2 by 10001 check held"},
           {90, "next 3", "open by 10002"},
           {95, "opened 3 ok", ""},
           {95, "count", "workers 3 queued 3"},
       }},
      {"a failed opening ahead leaves the job to open for itself and receive the error",
       {.open_ahead = true},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "open by 10000"},
           {5, "opened 1 failed", ""},
           {5, "next 1", "acquire job 1 by 10000"},
           {6, "acquired 1 failed", ""},
           {6, "ran 1 lost", ""},
           {6, "next 1", "exit"},
       }},
      {"a connection at its maximum lifetime closes before the next opens ahead",
       {.max_lifetime = 100ms, .open_ahead = true},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "open by 10000"},
           {0, "opened 1 ok", ""},
           {0, "next 1", "acquire job 1 by 10000 check held"},
           {0, "acquired 1 reused", ""},
           {5, "ran 1 kept", ""},
           {5, "next 1", "wait until 100"},
           {100, "submit", "job 2 wake 1"},
           {100, "next 1", "close"},
           {101, "next 1", "open by 10100"},
           {150, "opened 1 ok", ""},
           {150, "next 1", "acquire job 2 by 10100 check held"},
       }},
  });
}

// The wait must exceed the limit, not just reach it. Job 1 waits 2000 ms against 2000 and is not
// reported; job 2 arrives at 100, is served at 2101 and has waited 2001, which is. Reuse does not
// exempt it, since the time in the queue counts. A failed acquisition stays silent even after 3000
// ms against a limit of 50.
TEST(pool_core_test, slow_acquisitions) {
  play({
      {"the wait counts from arrival and includes opening; only a longer one is slow",
       {.max_connections = 1},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {100, "submit", "job 2 watch"},
           {2000, "acquired 1 opened", ""},
           {2101, "ran 1 kept", ""},
           {2101, "next 1", "acquire job 2 by 10100 check held"},
           {2101, "acquired 1 reused", "slow 2001ms over 2000ms"},
       }},
      {"a failed opening is not reported as slow",
       {.slow_acquire = 50ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {3000, "acquired 1 failed", ""},
       }},
      {"a slow opening is reported",
       {.slow_acquire = 50ms},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {51, "acquired 1 opened", "slow 51ms over 50ms"},
       }},
  });
}

// What stop closes depends on whether a worker has taken the job, not on whether one was started
// for it. Job 1, taken at 0, is left to finish, while a job whose worker has not asked yet is
// closed. The wake list names waiting workers; the others learn of the stop at their following
// next, which answers "exit" even if the last job kept its connection.
TEST(pool_core_test, stopping) {
  play({
      {"queued jobs are closed; a running worker leaves once its job returns",
       one_connection(),
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {0, "acquired 1 opened", ""},
           {1, "submit", "job 2 watch"},
           {2, "submit", "job 3"},
           {3, "stop", "closed 2 3; wake none"},
           {3, "expire", "expired none; next none"},
           {4, "ran 1 kept", ""},
           {4, "next 1", "exit"},
           {4, "count", "workers 0 queued 0"},
       }},
      {"a waiting worker is woken and leaves",
       {},
       {
           {0, "submit", "job 1 start 1"},
           {0, "next 1", "acquire job 1 by 10000"},
           {0, "acquired 1 opened", ""},
           {0, "ran 1 kept", ""},
           {0, "next 1", "wait until 600000"},
           {5, "stop", "closed none; wake 1"},
           {5, "next 1", "exit"},
       }},
      {"a started worker that has not asked yet leaves at once",
       {},
       {
           {0, "submit", "job 1 start 1"},
           {0, "stop", "closed 1; wake none"},
           {0, "next 1", "exit"},
       }},
  });
}

}  // namespace
