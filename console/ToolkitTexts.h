// The toolkit's own texts (context menus, the file dialog, standard buttons) in Swedish.
#pragma once

// Installs the toolkit's Swedish translations into the application; false when they are not installed on
// this machine (the texts then stay English, but for the standard buttons: OK, Avbryt, Ja, Nej, Stäng,
// Spara, Öppna and the rest, which the program itself gives in Swedish).
bool InstallSwedishToolkitTexts();
