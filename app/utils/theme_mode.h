#pragma once
// The user's choice of look, shared by the settings store (which keeps it)
// and the theme (which applies it). The numbers are the stored values.
namespace drovel::app {
enum class ThemeMode { System = 0, Light = 1, Dark = 2 };
}
