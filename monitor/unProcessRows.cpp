/*
 * Turns one TProcessInfo and the moment of the refresh into the texts and image of one
 * process-list row. It also formats the start date and time in the system locale. MakeProcessRow
 * fills the column texts in kColumns order, using WholeSecondsBetween for every duration and
 * RowImage for the image. FormatListTime removes the zone fields from the locale's long time
 * format through TimeFormatWithoutZone.
 */
#include "monitor/unProcessRows.h"

#include <QDate>
#include <QLocale>
#include <QTime>
#include <cstdlib>

namespace gw::monitor {

namespace {

using gw::common::TDateTime;

QString Number(std::int64_t AValue) { return QString::number(AValue); }

}  // namespace

std::int64_t WholeSecondsBetween(TDateTime AFrom, TDateTime ATo) {
  // Taking abs makes the order of the moments irrelevant, so an AFrom later than ATo still gives a
  // non-negative count.
  return std::abs(gw::common::SecondsBetween(AFrom, ATo));
}

int RowImage(const gw::gateway::TProcessInfo& AInfo, TDateTime ANow) {
  if (AInfo.Executing > 0) return kImageExecuting;
  // A finish time of 0 means no execution has ended yet, so the row shows idle.
  if (AInfo.ExecutingFinishDateTime == 0) return kImageIdle;
  // Worked example: an execution that finished 1.8 s ago gives 1 whole second and keeps image 1.
  // At 2.0 s the count is 2 and the row switches to image 0.
  return WholeSecondsBetween(AInfo.ExecutingFinishDateTime, ANow) <= 1 ? kImageExecuting
                                                                       : kImageIdle;
}

TProcessRow MakeProcessRow(const gw::gateway::TProcessInfo& AInfo, TDateTime ANow) {
  TProcessRow row;
  row.Id = AInfo.Id;
  row.Image = RowImage(AInfo, ANow);
  auto& texts = row.Texts;
  texts[0] = QString::fromStdString(AInfo.AppName);
  texts[1] = FormatListDate(AInfo.StartDateTime);
  texts[2] = FormatListTime(AInfo.StartDateTime);
  texts[3] = Number(WholeSecondsBetween(AInfo.StartDateTime, ANow));
  // Only one of the waiting column (4) and the execution column (5) gets a number; the other stays
  // empty.
  if (AInfo.Executing > 0) {
    texts[5] = Number(WholeSecondsBetween(AInfo.ExecutingStartDateTime, ANow));
  } else {
    // An object that has never finished an execution counts as waiting since its start.
    const TDateTime idleSince =
        AInfo.ExecutingFinishDateTime != 0 ? AInfo.ExecutingFinishDateTime : AInfo.StartDateTime;
    texts[4] = Number(WholeSecondsBetween(idleSince, ANow));
  }
  texts[6] = Number(AInfo.TotalQueryCount);
  texts[7] = QString::fromStdString(AInfo.Account);
  texts[8] = QString::fromStdString(AInfo.Lang);
  texts[9] = QString::fromStdString(AInfo.Session);
  texts[10] = QString::fromStdString(AInfo.Params);
  return row;
}

QString FormatListDate(TDateTime AValue) {
  const gw::common::TDateTimeParts parts = gw::common::DecodeDateTime(AValue);
  return QLocale::system().toString(QDate(parts.Year, parts.Month, parts.Day),
                                    QLocale::ShortFormat);
}

QString FormatListTime(TDateTime AValue) {
  const gw::common::TDateTimeParts parts = gw::common::DecodeDateTime(AValue);
  const QLocale locale = QLocale::system();
  return locale.toString(QTime(parts.Hour, parts.Minute, parts.Second, parts.Millisecond),
                         TimeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat)));
}

QString TimeFormatWithoutZone(const QString& AFormat) {
  // Text in single quotes is literal ('' is a quote); a "t" outside them is a zone field.
  QString result;
  bool quoted = false;
  // Worked example: "HH:mm:ss t" gives "HH:mm:ss", because the blank before t is chopped and t is
  // skipped. A 't' inside quotes is kept along with its quotes. A doubled quote toggles quoted
  // twice, so the quoting state does not change.
  for (qsizetype i = 0; i < AFormat.size(); ++i) {
    const QChar c = AFormat[i];
    if (c == u'\'') {
      quoted = !quoted;
    } else if (!quoted && c == u't') {
      while (!result.isEmpty() && result.back().isSpace()) result.chop(1);
      continue;
    }
    result += c;
  }
  // Trimming removes blanks left at either end, for example " HH:mm" when the zone field came
  // first.
  return result.trimmed();
}

}  // namespace gw::monitor
