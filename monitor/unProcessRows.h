// unProcessRows: what the rows of the process list show.
//
// The process list of the window has the eleven columns of kColumns. A row is made from one
// TProcessInfo of the gateway's snapshot and the moment of the refresh: the application
// name, the start date and time in the system locale's short date and long time formats,
// the whole seconds since the start, since the latest answer and of the running execution,
// the request count, the account, language, session and latest parameters, and the image
// (idle, or executing and just finished). Pure functions, callable from any thread.
#ifndef GW_MONITOR_UNPROCESSROWS_H_
#define GW_MONITOR_UNPROCESSROWS_H_

#include <QString>
#include <array>

#include "common/cuDateTime.h"
#include "gateway/unProcessList.h"

namespace gw::monitor {

struct TColumn {
  const char* Header;
  int Width;  // pixels; the last column takes the remaining width
  bool RightAligned;
};

inline constexpr std::size_t kColumnCount = 11;
inline constexpr std::array<TColumn, kColumnCount> kColumns = {{
    {"Приложение", 200, false},
    {"Дата", 70, false},
    {"Время", 70, false},
    {"Запущено", 45, true},
    {"Ожидание", 45, true},
    {"Выполнение", 45, true},
    {"Запросы", 50, true},
    {"db", 120, false},
    {"lang", 50, false},
    {"session", 100, false},
    {"Параметры", 0, false},
}};

// The two row images.
inline constexpr int kImageIdle = 0;       // a listing
inline constexpr int kImageExecuting = 1;  // a play symbol: executing or just finished

struct TProcessRow {
  int Id = 0;  // the object shown (TProcessInfo::Id)
  int Image = kImageIdle;
  std::array<QString, kColumnCount> Texts;
};

// Whole seconds between two moments: the absolute difference in whole milliseconds,
// divided by 1000 and truncated.
[[nodiscard]] std::int64_t WholeSecondsBetween(gw::common::TDateTime AFrom,
                                               gw::common::TDateTime ATo);

// Image 1 while the object executes, and after an execution until more than one whole
// second has passed since it ended; else image 0.
[[nodiscard]] int RowImage(const gw::gateway::TProcessInfo& AInfo, gw::common::TDateTime ANow);

[[nodiscard]] TProcessRow MakeProcessRow(const gw::gateway::TProcessInfo& AInfo,
                                         gw::common::TDateTime ANow);

// The date part in the system locale's short date format, and the time in its long time
// format without a time zone (a date-time here is a local wall-clock value).
[[nodiscard]] QString FormatListDate(gw::common::TDateTime AValue);
[[nodiscard]] QString FormatListTime(gw::common::TDateTime AValue);

// AFormat (a QLocale time format) without its time-zone fields and the blanks before them.
[[nodiscard]] QString TimeFormatWithoutZone(const QString& AFormat);

}  // namespace gw::monitor

#endif  // GW_MONITOR_UNPROCESSROWS_H_
