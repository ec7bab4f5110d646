/*
 * Builds the parameter store's INI text by plain concatenation, with the gate value in the
 * device's section and the five settings in the application's section, and writes it whole through
 * file_write. Values are inserted exactly as given, so a newline in one would start a new line in
 * the file.
 */
#include "params.h"

#include "files.h"

std::string params_text(const std::string &start, const std::string &end, const std::string &user,
                        const std::string &pass, const std::string &gate, const std::string &curve)
{
    return "# device parameters\n[root.PTZ.Support.S2]\nAbsoluteZoom=" + gate +
           "\n\n[root.tandemlens]\nStartZoom=" + start + "\nEndZoom=" + end +
           "\nPTZUsername=" + user + "\nPTZPassword=" + pass + "\nZoomCurve=" + curve + "\n";
}

bool params_write(const std::string &dir, const std::string &text, GError **error)
{
    return file_write(dir + "/parameters.ini", text, error);
}
