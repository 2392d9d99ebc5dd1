#include "reconstruct/model_file.h"

#include <gtest/gtest.h>

#include <string>

namespace nsc {
namespace {

TEST(ModelFileName, ReplacesWhatWindowsRefusesAndKeepsNamesInOneComponent) {
  struct Case {
    std::string name;
    std::string file;
  };
  const std::string fourByte = "\xF0\x9F\x8E\x84";  // U+1F384
  std::string manyFourByte;
  for (int i = 0; i < 100; ++i) manyFourByte += fourByte;
  std::string keptFourByte;
  for (int i = 0; i < 61; ++i) keptFourByte += fourByte;
  const Case cases[] = {
      {"Tree", "Tree.gbmodel"},
      {"Tree/Left", "Tree_Left.gbmodel"},
      {"a\\b:c/", "a_b_c_.gbmodel"},
      {std::string("\x01\n\x1f x\x7f\0y", 8), "___ x\x7f_y.gbmodel"},
      {"B\xC3\xA4ume", "B\xC3\xA4ume.gbmodel"},
      {"<?*|\">", "______.gbmodel"},
      {"Tree \"left\" <1|2>?*", "Tree _left_ _1_2___.gbmodel"},
      {"a\x7F~#%&'+,;=[]{}!@$^`", "a\x7F~#%&'+,;=[]{}!@$^`.gbmodel"},
      // Replaced bytes make one file of names that differ only in them.
      {"a:b", "a_b.gbmodel"},
      {"a_b", "a_b.gbmodel"},
      {".", "..gbmodel"},
      {"..", "...gbmodel"},
      {"", ".gbmodel"},
      // Trailing dots and blanks stay: the extension ends the file name.
      {"Tree.", "Tree..gbmodel"},
      {"Tree ", "Tree .gbmodel"},
      {"Tree. .", "Tree. ..gbmodel"},
      {" ", " .gbmodel"},
      // Longer than a component allows: cut at a character boundary. Names
      // that differ only beyond the cut share one file.
      {std::string(300, 'a'), std::string(246, 'a') + ".gbmodel"},
      {std::string(246, 'a'), std::string(246, 'a') + ".gbmodel"},
      {std::string(246, 'a') + "Left", std::string(246, 'a') + ".gbmodel"},
      {std::string(246, 'a') + "Right", std::string(246, 'a') + ".gbmodel"},
      {std::string(245, 'a') + "?*", std::string(245, 'a') + "_.gbmodel"},
      {manyFourByte, keptFourByte + ".gbmodel"},
      {"a" + manyFourByte, "a" + keptFourByte + ".gbmodel"},
      // Windows device names, whatever their case and extension.
      {"CON", "CON_.gbmodel"},
      {"nul", "nul_.gbmodel"},
      {"Aux.left", "Aux_.left.gbmodel"},
      {"PRN  ", "PRN_  .gbmodel"},
      {"com1", "com1_.gbmodel"},
      {"LPT0", "LPT0_.gbmodel"},
      {"COM\xC2\xB9", "COM\xC2\xB9_.gbmodel"},
      {"conout$", "conout$_.gbmodel"},
      {"COM", "COM.gbmodel"},
      {"COM10", "COM10.gbmodel"},
      {"CONSOLE", "CONSOLE.gbmodel"},
      {"Tree.CON", "Tree.CON.gbmodel"},
      {" NUL", " NUL.gbmodel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = modelFileName(c.name);
    EXPECT_EQ(file, c.file);
    EXPECT_LE(file.size(), 255u);
  }
}

}  // namespace
}  // namespace nsc
