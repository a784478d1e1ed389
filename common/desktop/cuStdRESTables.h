// cuStdRESTables: the texts of each language of the standard string table, for cuStdRES.cpp.
//
// Each array holds identifiers 2021 to 2079 of one language, in order. The arrays live in
// one source file per language group (cuStdRES_*.cpp) and are constant-initialized data.
// Internal to the table: other units use cuStdRES.h.
#ifndef GW_COMMON_DESKTOP_CUSTDRESTABLES_H_
#define GW_COMMON_DESKTOP_CUSTDRESTABLES_H_

#include <array>

#include "common/desktop/cuStdRES.h"

namespace gw::common {

using TStdTexts = std::array<TStdString, kStdTextCount>;

extern const TStdTexts kStdTextsEnglish;  // cuStdRES.cpp

extern const TStdTexts kStdTextsDanish;  // cuStdRES_Germanic.cpp
extern const TStdTexts kStdTextsGerman;
extern const TStdTexts kStdTextsDutch;
extern const TStdTexts kStdTextsNorwegian;
extern const TStdTexts kStdTextsSwedish;

extern const TStdTexts kStdTextsSpanish;  // cuStdRES_Romance.cpp
extern const TStdTexts kStdTextsFrench;
extern const TStdTexts kStdTextsItalian;
extern const TStdTexts kStdTextsPortuguese;
extern const TStdTexts kStdTextsRomanian;

extern const TStdTexts kStdTextsBulgarian;  // cuStdRES_Slavic.cpp
extern const TStdTexts kStdTextsCroatian;
extern const TStdTexts kStdTextsPolish;
extern const TStdTexts kStdTextsRussian;
extern const TStdTexts kStdTextsSlovenian;
extern const TStdTexts kStdTextsUkrainian;

extern const TStdTexts kStdTextsChineseSimplified;  // cuStdRES_EastAsian.cpp
extern const TStdTexts kStdTextsChineseTraditional;
extern const TStdTexts kStdTextsJapanese;

extern const TStdTexts kStdTextsArabic;  // cuStdRES_Arabic.cpp

}  // namespace gw::common

#endif  // GW_COMMON_DESKTOP_CUSTDRESTABLES_H_
