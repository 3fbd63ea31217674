// Keeps app_core non-empty until the first sources land.
namespace drovel::app {}
