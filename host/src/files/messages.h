/*
 * Holds every text the page sees from the folder, file, save and browser commands. Fixed sentences
 * are string_view constants; a sentence that ends in a variable detail, such as a path or a system
 * error, is a function that appends that detail through `with`. Nothing here checks, escapes or
 * shortens the detail.
 */
#pragma once

// The texts the page sees from the folder and file commands, kept in one place.

#include <string>
#include <string_view>

namespace quorvel::files::messages {

// Joins the two with no separator of its own, so each sentence carries its own trailing ": ";
// with("Nie znaleziono pliku: ", "/a") gives "Nie znaleziono pliku: /a". An empty detail leaves
// the sentence ending in its colon and space.
inline std::string with(std::string_view sentence, std::string_view detail) {
    std::string text(sentence);
    text += detail;
    return text;
}

inline std::string invalid_folder_path(std::string_view path) {
    return with("Niepoprawna ścieżka folderu: ", path);
}
inline std::string folder_not_found(std::string_view path) {
    return with("Nie znaleziono folderu: ", path);
}
inline std::string not_a_folder(std::string_view path) {
    return with("To nie jest folder: ", path);
}
inline std::string folder_not_granted(std::string_view path) {
    return with("Brak zgody na dostęp do folderu: ", path);
}

// A sentence with no detail, so it is a constant and not a function.
inline constexpr std::string_view FOLDER_TOO_BROAD =
    "Wybierz konkretny folder (nie cały dysk ani cały katalog domowy).";

inline constexpr std::string_view NO_FILE_DATA = "Brak danych pliku.";
inline constexpr std::string_view SAVE_DIALOG_TITLE = "Zapisz jako";
inline constexpr std::string_view FALLBACK_FILE_NAME = "eksport";
inline std::string save_failed(std::string_view system_error) {
    return with("Nie udało się zapisać pliku: ", system_error);
}

inline constexpr std::string_view CANNOT_REVEAL_SAVED = "Nie można pokazać tego pliku.";
inline std::string invalid_file_path(std::string_view path) {
    return with("Niepoprawna ścieżka pliku: ", path);
}
inline std::string file_not_found(std::string_view path) {
    return with("Nie znaleziono pliku: ", path);
}
inline std::string not_a_file(std::string_view path) {
    return with("To nie jest plik: ", path);
}
inline std::string file_not_granted(std::string_view path) {
    return with("Brak zgody na dostęp do pliku: ", path);
}

inline constexpr std::string_view INVALID_URL = "Niepoprawny adres.";
inline constexpr std::string_view ONLY_WEB_URLS = "Można otworzyć tylko adres http lub https.";
inline std::string browser_failed(std::string_view system_error) {
    return with("Nie udało się otworzyć przeglądarki: ", system_error);
}

} // namespace quorvel::files::messages
