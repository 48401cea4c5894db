# The headers nearly every file parses, compiled once per build (cv_common's copy serves
# every library): parsing them again in each file was a third of the build.
set(CV_PCH_HEADERS <string> <string_view> <vector> <map> <set> <deque> <optional> <memory>
    <functional> <algorithm> <chrono> <mutex> <thread> <atomic> <condition_variable>
    <filesystem> <fstream> <sstream> <regex> <fmt/format.h> <nlohmann/json.hpp>)
