/*
 * Splits SQL script text into statements, runs them one by one, and builds a database from a
 * script file. SplitSqlScript scans the text once and copies comments and quoted text whole, so
 * they cannot end a statement. Each finished piece goes through Bare, which catches SET TERM (it
 * changes the terminator for the rest of the scan) and drops pieces holding only comments.
 * RunSqlScript matches the same Bare form against the client commands it skips.
 */
#include "engine/db/SqlScript.h"

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

namespace fb {
namespace {

// The statement without comments, collapsed to single blanks, for recognising client commands.
std::string Bare(const std::string& stmt) {
    std::string out;
    bool blank = false;
    for (size_t i = 0; i < stmt.size(); ++i) {
        char c = stmt[i];
        // A "--" comment is skipped up to its newline, which the loop's increment then passes;
        // with no newline the rest is dropped. Either way it counts as a blank.
        if (c == '-' && i + 1 < stmt.size() && stmt[i + 1] == '-') {
            i = stmt.find('\n', i);
            if (i == std::string::npos)
                break;
            blank = true;
            continue;
        }
        if (c == '/' && i + 1 < stmt.size() && stmt[i + 1] == '*') {
            size_t end = stmt.find("*/", i + 2);
            if (end == std::string::npos)
                break;
            i = end + 1;
            blank = true;
            continue;
        }
        // Quoted text is copied as it stands, blanks and comment signs included; an unclosed quote
        // runs to the end of the statement.
        if (c == '\'' || c == '"') {
            size_t end = stmt.find(c, i + 1);
            if (end == std::string::npos)
                end = stmt.size() - 1;
            if (blank && !out.empty())
                out += ' ';
            blank = false;
            out.append(stmt, i, end - i + 1);
            i = end;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

} // namespace

std::vector<std::string> SplitSqlScript(const std::string& script) {
    // Matched against Bare's form. With the ";" terminator, "set   term ^ ;" reaches finish as
    // "set term ^" and sets term to "^"; a later "SET TERM ; ^" ends at "^" and restores ";".
    static const std::regex setTerm(R"(^SET\s+TERM\s+(\S+)$)", std::regex::icase);
    std::vector<std::string> out;
    std::string term = ";";
    std::string current;
    auto finish = [&] {
        std::string bare = Bare(current);
        std::smatch m;
        if (std::regex_match(bare, m, setTerm))
            term = m[1];
        else if (!bare.empty())
            out.push_back(current);
        current.clear();
    };
    for (size_t i = 0; i < script.size();) {
        char c = script[i];
        if (c == '-' && script.compare(i, 2, "--") == 0) {
            size_t end = script.find('\n', i);
            end = end == std::string::npos ? script.size() : end;
            current.append(script, i, end - i);
            i = end;
        } else if (c == '/' && script.compare(i, 2, "/*") == 0) {
            size_t end = script.find("*/", i + 2);
            end = end == std::string::npos ? script.size() : end + 2;
            current.append(script, i, end - i);
            i = end;
        } else if (c == '\'' || c == '"') {
            size_t end = script.find(c, i + 1);
            end = end == std::string::npos ? script.size() : end + 1;
            current.append(script, i, end - i);
            i = end;
        } else if (script.compare(i, term.size(), term) == 0) {
            finish();
            i += term.size();
        } else {
            current += c;
            ++i;
        }
    }
    // Text after the last terminator still forms a statement.
    finish();
    return out;
}

void RunSqlScript(Connection& connection, const std::string& script) {
    static const std::regex skipped(R"(^(COMMIT( WORK)?|SET (SQL DIALECT|NAMES|AUTODDL)\b.*)$)",
                                    std::regex::icase);
    // Skipped statements are counted too, so the number in an error is the statement's 1-based
    // place in the split script.
    size_t n = 0;
    for (const std::string& stmt : SplitSqlScript(script)) {
        ++n;
        if (std::regex_match(Bare(stmt), skipped))
            continue;
        // Commit is reached only once Execute has succeeded.
        Transaction tr(connection);
        try {
            Statement s(tr, stmt);
            s.Execute();
            tr.Commit();
        } catch (const DatabaseError& e) {
            // Only a DatabaseError gets the statement number added; its code and status text are
            // kept, and other exceptions pass unchanged.
            throw DatabaseError(e.Code(), e.StatusText(), "Sats " + std::to_string(n) + " i skriptet");
        }
    }
}

void CreateDatabaseFromScript(const std::string& location, const std::string& user,
                              const std::string& password, const std::string& scriptPath, unsigned pageSize) {
    // Read whole before the database is created, so an unreadable script leaves nothing created.
    std::ifstream f(scriptPath, std::ios::binary);
    if (!f)
        throw DatabaseError(0, "Skriptet " + scriptPath + " kan inte läsas");
    std::ostringstream ss;
    ss << f.rdbuf();
    Connection c;
    c.SetParams(location, user, password);
    c.Create(pageSize);
    try {
        RunSqlScript(c, ss.str());
    } catch (...) {
        // A half-built database is of no use to anyone: remove it again.
        try {
            c.DropDatabase();
        } catch (const DatabaseError&) {
        }
        // A failed drop is swallowed so that the script's own exception is the one rethrown.
        throw;
    }
}

} // namespace fb
