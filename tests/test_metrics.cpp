// The metrics as collectors see them: kelvrind keeps its MetricsFile after a known set of
// runs (exit 0, exit 3, a signal, a start error) with the right numbers, promtool accepts
// the text with hostile names, node_exporter's textfile collector serves the same series,
// and the file says kelvrin_up 0 with the counts once kelvrind ended.
#include <unistd.h>

#include "observe.h"

namespace {

class Metrics : public DaemonTest {};

TEST_F(Metrics, KnownRunsGiveTheirNumbersToPromtoolAndNodeExporter) {
  // A name with a quote, a backslash and a line break, which the labels must escape.
  std::string hostile = dir_ + "/q\"uo\\te\nline.sem";
  WriteProfile({Def(hostile, Script("ok.sh", "exit 0")), Def(dir_ + "/three.sem", Script("three.sh", "exit 3")),
                Def(dir_ + "/kill.sem", Script("kill.sh", "kill -KILL $$")),
                Def(dir_ + "/broken.sem", dir_ + "/fehlt")},
               1);
  mkdir("textfile", 0755);
  std::ofstream("kelvrin.ini", std::ios::app) << "MetricsFile=textfile/kelvrin.prom\n";
  StartDaemon({});
  const std::string file = dir_ + "/textfile/kelvrin.prom";
  ASSERT_TRUE(WaitFor([&] { return Sample(ReadFile(file), "kelvrin_up") == "1"; }, 20000)) << Err();
  for (const char* sem : {"three.sem", "kill.sem", "broken.sem"}) WriteFile(sem, "");
  WriteFile(hostile, "");
  ASSERT_TRUE(WaitFor([&] {
    std::string m = ReadFile(file);
    return Sample(m, "kelvrin_firings_total", 1) == "1" && Sample(m, "kelvrin_start_errors_total", 4) == "1" &&
           Sample(m, "kelvrin_running", 1) == "0" && Sample(m, "kelvrin_last_exit_code", 1) == "0" &&
           Sample(m, "kelvrin_last_exit_code", 2) == "3" && Sample(m, "kelvrin_last_exit_code", 3) == "137";
  }, 20000)) << ReadFile(file) << Err();

  struct Expect {
    const char* name;
    int index;
    const char* value;  // "+" for any time after the start
  } expects[] = {
      {"kelvrin_up", 0, "1"},
      {"kelvrin_definitions", 0, "4"},
      {"kelvrin_paused", 0, "0"},
      {"kelvrin_semaphores_unchecked", 0, "0"},
      {"kelvrin_firings_total", 2, "1"},
      {"kelvrin_firings_total", 4, "1"},
      {"kelvrin_failures_total", 1, "0"},
      {"kelvrin_failures_total", 2, "1"},
      {"kelvrin_failures_total", 3, "1"},
      {"kelvrin_start_errors_total", 1, "0"},
      {"kelvrin_last_signal", 3, "9"},
      {"kelvrin_last_signal", 2, "0"},
      {"kelvrin_last_success_timestamp_seconds", 1, "+"},
      {"kelvrin_last_success_timestamp_seconds", 2, "0.000"},
      {"kelvrin_last_start_timestamp_seconds", 4, "+"},
      {"kelvrin_last_exit_code", 4, ""},  // never ended
  };
  const double started = (double)time(nullptr) - 60;
  auto check = [&](const std::string& text, const char* where) {
    for (const Expect& e : expects) {
      std::string v = Sample(text, e.name, e.index);
      // Compared as numbers: a collector writes 0.000 as 0.
      if (std::string(e.value) == "+") EXPECT_GT(atof(v.c_str()), started) << where << " " << e.name << " #" << e.index;
      else if (!*e.value) EXPECT_EQ(v, "") << where << " " << e.name << " #" << e.index;
      else EXPECT_TRUE(!v.empty() && atof(v.c_str()) == atof(e.value)) << where << " " << e.name << " #" << e.index << ": " << v;
    }
  };
  std::string metrics = ReadFile(file);
  check(metrics, "file");
  EXPECT_NE(metrics.find("semaphore=\"" + dir_ + "/q\\\"uo\\\\te\\nline.sem\""), std::string::npos) << metrics;

  std::string out;
  EXPECT_EQ(Tool({"promtool", "check", "metrics"}, metrics, &out), 0) << out << metrics;

  // node_exporter in a network namespace of its own, scraped over its loopback from inside.
  const char* scrape =
      "ip link set lo up || exit 10\n"
      "prometheus-node-exporter --web.listen-address=127.0.0.1:9100 --collector.disable-defaults "
      "--collector.textfile --collector.textfile.directory=\"$1\" 2>/dev/null & pid=$!\n"
      "for i in $(seq 1 200); do\n"
      "  if exec 3<>/dev/tcp/127.0.0.1/9100; then\n"
      "    printf 'GET /metrics HTTP/1.0\\r\\nHost: localhost\\r\\n\\r\\n' >&3\n"
      "    timeout 10 cat <&3; exec 3<&-; kill $pid; wait $pid; exit 0\n"
      "  fi 2>/dev/null\n"
      "  sleep 0.1\n"
      "done\n"
      "kill $pid; exit 11\n";
  std::string scraped;
  ASSERT_EQ(Tool({"unshare", "-n", "bash", "-c", scrape, "bash", dir_ + "/textfile"}, "", &scraped, 60000), 0) << scraped;
  EXPECT_EQ(Sample(scraped, "node_textfile_scrape_error"), "0") << scraped;
  check(scraped, "node_exporter");

  // Without kelvrind, the file and kelvrinctl tell the counts the profile keeps.
  EXPECT_EQ(StopKelvrin(SIGTERM), 0) << Err();
  metrics = ReadFile(file);
  EXPECT_EQ(Sample(metrics, "kelvrin_up"), "0") << metrics;
  EXPECT_EQ(Sample(metrics, "kelvrin_firings_total", 3), "1") << metrics;
  EXPECT_EQ(Sample(metrics, "kelvrin_last_exit_code", 2), "") << "only the counts: " << metrics;
  EXPECT_EQ(Tool({KELVRINCTL_BINARY, "-C", dir_, "metrics"}, "", &out), 0);
  EXPECT_EQ(Sample(out, "kelvrin_firings_total", 2), "1") << out;
  EXPECT_EQ(Sample(out, "kelvrin_up"), "0") << out;
  EXPECT_EQ(Tool({"promtool", "check", "metrics"}, out, &out), 0) << out;
}

}  // namespace
