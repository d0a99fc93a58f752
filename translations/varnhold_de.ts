<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>Agent</name>
    <message>
        <source>running · validation wired</source>
        <translation>läuft · Validierung eingebunden</translation>
    </message>
    <message>
        <source>installed · validation wired</source>
        <translation>installiert · Validierung eingebunden</translation>
    </message>
    <message>
        <source>running · not wired</source>
        <translation>läuft · nicht eingebunden</translation>
    </message>
    <message>
        <source>installed · not wired</source>
        <translation>installiert · nicht eingebunden</translation>
    </message>
    <message>
        <source>running</source>
        <translation>läuft</translation>
    </message>
    <message>
        <source>installed</source>
        <translation>installiert</translation>
    </message>
</context>
<context>
    <name>Band</name>
    <message>
        <source>Ship</source>
        <translation>Ausliefern</translation>
    </message>
    <message>
        <source>Route to fix</source>
        <translation>Nachbessern</translation>
    </message>
    <message>
        <source>Quarantine</source>
        <translation>Quarantäne</translation>
    </message>
    <message>
        <source>Block</source>
        <translation>Blockieren</translation>
    </message>
    <message>
        <source>No verdict</source>
        <translation>Kein Urteil</translation>
    </message>
    <message>
        <source>SHIP</source>
        <translation>AUSLIEFERN</translation>
    </message>
    <message>
        <source>ROUTE TO FIX</source>
        <translation>NACHBESSERN</translation>
    </message>
    <message>
        <source>QUARANTINE</source>
        <translation>QUARANTÄNE</translation>
    </message>
    <message>
        <source>BLOCK</source>
        <translation>BLOCKIEREN</translation>
    </message>
</context>
<context>
    <name>Capture</name>
    <message>
        <source>Couldn&apos;t capture %1&apos;s window — make sure it is open on screen and not minimised.</source>
        <translation>Das Fenster von %1 konnte nicht aufgenommen werden – es muss geöffnet und auf dem Bildschirm sichtbar sein, nicht minimiert.</translation>
    </message>
    <message>
        <source>%1 isn&apos;t running anymore — open it and press Grade.</source>
        <translation>%1 läuft nicht mehr – öffnen Sie es und klicken Sie auf »Bewerten«.</translation>
    </message>
    <message>
        <source>Graded a frame of %1. For the full render, export the file and run `brindo grade &lt;file&gt;`.</source>
        <translation>Ein Einzelbild von %1 wurde bewertet. Für das vollständige Ergebnis exportieren Sie die Datei und führen `brindo grade &lt;file&gt;` aus.</translation>
    </message>
    <message>
        <source>No text selection found — graded a screenshot of %1&apos;s window. Select text first for a text grade.</source>
        <translation>Keine Textauswahl gefunden – ein Bildschirmfoto des Fensters von %1 wurde bewertet. Wählen Sie zuerst Text aus, um Text zu bewerten.</translation>
    </message>
    <message>
        <source>Sending the copy shortcut needs an X11 session with the XTest extension; graded a window screenshot for now.</source>
        <translation>Das Kopierkürzel lässt sich nur in einer X11-Sitzung mit der XTest-Erweiterung senden; vorerst wurde ein Bildschirmfoto des Fensters bewertet.</translation>
    </message>
</context>
<context>
    <name>Category</name>
    <message>
        <source>Design</source>
        <translation>Design</translation>
    </message>
    <message>
        <source>Docs</source>
        <translation>Dokumente</translation>
    </message>
    <message>
        <source>Engineering</source>
        <translation>Entwicklung</translation>
    </message>
    <message>
        <source>Spreadsheets</source>
        <translation>Tabellen</translation>
    </message>
    <message>
        <source>Presentations</source>
        <translation>Präsentationen</translation>
    </message>
    <message>
        <source>Video</source>
        <translation>Video</translation>
    </message>
    <message>
        <source>Audio</source>
        <translation>Audio</translation>
    </message>
    <message>
        <source>Browsers</source>
        <translation>Browser</translation>
    </message>
    <message>
        <source>Notes</source>
        <translation>Notizen</translation>
    </message>
    <message>
        <source>Terminals</source>
        <translation>Terminals</translation>
    </message>
    <message>
        <source>Chat &amp; mail</source>
        <translation>Chat &amp; E-Mail</translation>
    </message>
    <message>
        <source>Operations</source>
        <translation>Betrieb</translation>
    </message>
    <message>
        <source>Data</source>
        <translation>Daten</translation>
    </message>
</context>
<context>
    <name>Demo</name>
    <message>
        <source>contrast</source>
        <translation>Kontrast</translation>
    </message>
    <message>
        <source>Primary CTA text fails AA contrast (3.1:1) on the teal fill.</source>
        <translation>Der Text des primären CTA verfehlt den AA-Kontrast (3,1:1) auf der petrolfarbenen Fläche.</translation>
    </message>
    <message>
        <source>hierarchy</source>
        <translation>Hierarchie</translation>
    </message>
    <message>
        <source>Two competing H1s on the hero — the eye has no single entry point.</source>
        <translation>Zwei konkurrierende H1 im Hero-Bereich – das Auge findet keinen eindeutigen Einstieg.</translation>
    </message>
    <message>
        <source>spacing</source>
        <translation>Abstände</translation>
    </message>
    <message>
        <source>Card grid gutters drift 16→20px between rows.</source>
        <translation>Die Abstände im Kartenraster schwanken zwischen den Zeilen von 16 auf 20 px.</translation>
    </message>
</context>
<context>
    <name>Eval</name>
    <message>
        <source>could not reach the eval API</source>
        <translation>die Eval-API war nicht erreichbar</translation>
    </message>
    <message>
        <source>grading stopped</source>
        <translation>Bewertung abgebrochen</translation>
    </message>
    <message>
        <source>the eval API key is invalid: it contains a control character</source>
        <translation>der Eval-API-Schlüssel ist ungültig: er enthält ein Steuerzeichen</translation>
    </message>
    <message>
        <source>refusing to send the eval API key unencrypted to %1 — use an https address for BRINDO_API_BASE</source>
        <translation>der Eval-API-Schlüssel wird nicht unverschlüsselt an %1 gesendet – verwenden Sie eine https-Adresse für BRINDO_API_BASE</translation>
    </message>
    <message>
        <source>not authorized — check your Quorvel key (HTTP %1)</source>
        <translation>nicht berechtigt – prüfen Sie Ihren Quorvel-Schlüssel (HTTP %1)</translation>
    </message>
    <message>
        <source>eval API error (HTTP %1)</source>
        <translation>Fehler der Eval-API (HTTP %1)</translation>
    </message>
    <message>
        <source>no job_id in response</source>
        <translation>keine job_id in der Antwort</translation>
    </message>
    <message>
        <source>grade timed out after %1s</source>
        <translation>Zeitüberschreitung der Bewertung nach %1 s</translation>
    </message>
    <message>
        <source>grade failed</source>
        <translation>Bewertung fehlgeschlagen</translation>
    </message>
    <message>
        <source>grade cancelled</source>
        <translation>Bewertung abgebrochen</translation>
    </message>
    <message>
        <source>eval API error while iterating</source>
        <translation>Fehler der Eval-API beim erneuten Bewerten</translation>
    </message>
    <message>
        <source>the eval API key is invalid: it contains a character that is not ASCII</source>
        <translation>der Eval-API-Schlüssel ist ungültig: er enthält ein Zeichen, das kein ASCII ist</translation>
    </message>
</context>
<context>
    <name>GnomeSession</name>
    <message>
        <source>Until then only X11 apps can be seen and graded.</source>
        <translation>Bis dahin können nur X11-Anwendungen erkannt und bewertet werden.</translation>
    </message>
    <message>
        <source>The Varnhold GNOME Shell extension only answers the installed companion: start ~/.local/opt/varnhold/bin/varnhold, or choose “Wire my tools” from this copy.</source>
        <translation>Die Varnhold-Erweiterung für die GNOME Shell antwortet nur dem installierten Companion: Starten Sie ~/.local/opt/varnhold/bin/varnhold oder wählen Sie in dieser Kopie »Meine Werkzeuge einbinden«.</translation>
    </message>
    <message>
        <source>To see and grade GNOME apps, choose “Wire my tools” to install the Varnhold GNOME Shell extension, then log out and in again.</source>
        <translation>Um GNOME-Anwendungen zu erkennen und zu bewerten, wählen Sie »Meine Werkzeuge einbinden«, damit die Varnhold-Erweiterung für die GNOME Shell installiert wird, und melden Sie sich danach ab und wieder an.</translation>
    </message>
    <message>
        <source>Turn on the Varnhold GNOME Shell extension (Extensions app, or: gnome-extensions enable %1) to see and grade GNOME apps.</source>
        <translation>Schalten Sie die Varnhold-Erweiterung für die GNOME Shell ein (Anwendung »Erweiterungen« oder: gnome-extensions enable %1), um GNOME-Anwendungen zu erkennen und zu bewerten.</translation>
    </message>
    <message>
        <source>The Varnhold GNOME Shell extension is installed and starts at your next login.</source>
        <translation>Die Varnhold-Erweiterung für die GNOME Shell ist installiert und startet bei Ihrer nächsten Anmeldung.</translation>
    </message>
    <message>
        <source>The Varnhold GNOME Shell extension is turned on, but the Extensions app&apos;s main switch keeps every extension off: switch it on, and the extension starts at your next login.</source>
        <translation>Die Varnhold-Erweiterung für die GNOME Shell ist eingeschaltet, aber der Hauptschalter der Anwendung »Erweiterungen« hält alle Erweiterungen aus: Schalten Sie ihn ein, dann startet die Erweiterung bei Ihrer nächsten Anmeldung.</translation>
    </message>
</context>
<context>
    <name>History</name>
    <message>
        <source>history unavailable</source>
        <translation>Verlauf nicht verfügbar</translation>
    </message>
    <message numerus="yes">
        <source>%n fixed</source>
        <translation>
            <numerusform>%n behoben</numerusform>
            <numerusform>%n behoben</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n new</source>
        <translation>
            <numerusform>%n neu</numerusform>
            <numerusform>%n neu</numerusform>
        </translation>
    </message>
    <message>
        <source>score %1</source>
        <translation>Punkte %1</translation>
    </message>
    <message>
        <source>no change</source>
        <translation>keine Änderung</translation>
    </message>
    <message numerus="yes">
        <source>Score over the last %n grades: %1</source>
        <translation>
            <numerusform>Punktzahl der letzten %n Bewertung: %1</numerusform>
            <numerusform>Punktzahl der letzten %n Bewertungen: %1</numerusform>
        </translation>
    </message>
    <message>
        <source>Varnhold — History</source>
        <translation>Varnhold — Verlauf</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>Zeit</translation>
    </message>
    <message>
        <source>App</source>
        <translation>App</translation>
    </message>
    <message>
        <source>Document</source>
        <translation>Dokument</translation>
    </message>
    <message>
        <source>Band</source>
        <translation>Stufe</translation>
    </message>
    <message>
        <source>Score</source>
        <translation>Punkte</translation>
    </message>
    <message>
        <source>Flaws</source>
        <translation>Mängel</translation>
    </message>
    <message>
        <source>No grades yet.</source>
        <translation>Noch keine Bewertungen.</translation>
    </message>
</context>
<context>
    <name>Installer</name>
    <message>
        <source>your coding tools</source>
        <translation>Ihren Programmierwerkzeugen</translation>
    </message>
    <message>
        <source>Validation is now active in: %1.
Get your free key at %2, then export BRINDO_API_KEY.</source>
        <translation>Die Validierung ist jetzt aktiv in: %1.
Holen Sie sich Ihren kostenlosen Schlüssel auf %2 und exportieren Sie dann BRINDO_API_KEY.</translation>
    </message>
    <message>
        <source>%1 was not wired: %2 %3.</source>
        <comment>tool, file, reason</comment>
        <translation>%1 wurde nicht eingebunden: %2 %3.</translation>
    </message>
    <message>
        <source>Everything was removed — your own config was left intact. Thanks for trying it.</source>
        <translation>Alles wurde entfernt – Ihre eigene Konfiguration blieb unverändert. Danke, dass Sie es ausprobiert haben.</translation>
    </message>
    <message>
        <source>Varnhold was removed, but Quorvel validation is still set up in:</source>
        <translation>Varnhold wurde entfernt, aber die Quorvel-Validierung ist noch eingerichtet in:</translation>
    </message>
    <message>
        <source>%1 %2.</source>
        <comment>file, reason</comment>
        <translation>%1 %2.</translation>
    </message>
    <message>
        <source>The validator it runs stays in ~/.brindo until that entry is gone: take it out by hand, or fix the file and run python3 ~/.brindo/brindo_install.py uninstall all --global. The rest of your config was left intact.</source>
        <translation>Der dort aufgerufene Validator bleibt in ~/.brindo, bis dieser Eintrag entfernt ist: Entfernen Sie ihn von Hand oder reparieren Sie die Datei und führen Sie python3 ~/.brindo/brindo_install.py uninstall all --global aus. Der Rest Ihrer Konfiguration blieb unverändert.</translation>
    </message>
    <message>
        <source>The brindo command was not linked: ~/.local/bin/brindo is already there and not ours.</source>
        <translation>Der Befehl brindo wurde nicht verknüpft: ~/.local/bin/brindo gibt es bereits, und es stammt nicht von uns.</translation>
    </message>
    <message>
        <source>The brindo command could not be linked into ~/.local/bin (%1).</source>
        <translation>Der Befehl brindo konnte nicht in ~/.local/bin verknüpft werden (%1).</translation>
    </message>
    <message>
        <source>The brindo command is in ~/.local/bin, which is not on your PATH; add it there to run “brindo grade &lt;file&gt;” from a shell.</source>
        <translation>Der Befehl brindo liegt in ~/.local/bin, das nicht in Ihrem PATH steht; fügen Sie es dort hinzu, um »brindo grade &lt;file&gt;« in einer Shell auszuführen.</translation>
    </message>
    <message>
        <source>Python 3 is required</source>
        <translation>Python 3 wird benötigt</translation>
    </message>
    <message>
        <source>Varnhold runs the validator with python3, which isn’t installed. Install python3 with your package manager (for example: sudo apt install python3), then choose “Wire my tools” from the menu.</source>
        <translation>Varnhold führt den Validator mit python3 aus, das nicht installiert ist. Installieren Sie python3 mit Ihrer Paketverwaltung (zum Beispiel: sudo apt install python3) und wählen Sie dann im Menü »Meine Werkzeuge einbinden«.</translation>
    </message>
    <message>
        <source>Varnhold is wired</source>
        <translation>Varnhold ist eingebunden</translation>
    </message>
    <message>
        <source>Start at login was not set up: the path %1 cannot be written into a desktop entry.</source>
        <translation>Der Start bei der Anmeldung wurde nicht eingerichtet: Der Pfad %1 lässt sich nicht in einen Desktop-Eintrag schreiben.</translation>
    </message>
    <message>
        <source>Uninstall Varnhold?</source>
        <translation>Varnhold deinstallieren?</translation>
    </message>
    <message>
        <source>Removes Quorvel validation from your coding tools, deletes ~/.brindo, and removes this app. Your own MCP servers, hooks, and notes are left intact.</source>
        <translation>Entfernt die Quorvel-Validierung aus Ihren Programmierwerkzeugen, löscht ~/.brindo und entfernt diese Anwendung. Ihre eigenen MCP-Server, Hooks und Notizen bleiben unverändert.</translation>
    </message>
    <message>
        <source>Uninstall</source>
        <translation>Deinstallieren</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Varnhold removed</source>
        <translation>Varnhold entfernt</translation>
    </message>
</context>
<context>
    <name>KeyDialog</name>
    <message>
        <source>Paste your key first.</source>
        <translation>Fügen Sie zuerst Ihren Schlüssel ein.</translation>
    </message>
    <message>
        <source>A key has no control characters — paste it again from the connect page.</source>
        <translation>Ein Schlüssel enthält keine Steuerzeichen – fügen Sie ihn erneut von der Verbindungsseite ein.</translation>
    </message>
    <message>
        <source>A key has no spaces — paste it again from the connect page.</source>
        <translation>Ein Schlüssel enthält keine Leerzeichen – fügen Sie ihn erneut von der Verbindungsseite ein.</translation>
    </message>
    <message>
        <source>Enter key — Varnhold</source>
        <translation>Schlüssel eingeben – Varnhold</translation>
    </message>
    <message>
        <source>Paste the eval API key from the connect page. Varnhold keeps it in ~/.brindo/key, readable only by you.</source>
        <translation>Fügen Sie den Eval-API-Schlüssel von der Verbindungsseite ein. Varnhold speichert ihn in ~/.brindo/key, nur für Sie lesbar.</translation>
    </message>
    <message>
        <source>Eval API key</source>
        <translation>Eval-API-Schlüssel</translation>
    </message>
    <message>
        <source>The key is hidden as you type or paste it</source>
        <translation>Der Schlüssel bleibt beim Tippen und Einfügen verborgen</translation>
    </message>
    <message>
        <source>BRINDO_API_KEY is set in the environment and is used before this file.</source>
        <translation>BRINDO_API_KEY ist in der Umgebung gesetzt und hat Vorrang vor dieser Datei.</translation>
    </message>
    <message>
        <source>Couldn&apos;t write ~/.brindo/key — check that the folder is yours and writable.</source>
        <translation>~/.brindo/key konnte nicht geschrieben werden – prüfen Sie, ob der Ordner Ihnen gehört und beschreibbar ist.</translation>
    </message>
    <message>
        <source>A key has only plain letters, digits and marks — paste it again from the connect page.</source>
        <translation>Ein Schlüssel besteht nur aus einfachen Buchstaben, Ziffern und Zeichen – fügen Sie ihn erneut von der Verbindungsseite ein.</translation>
    </message>
</context>
<context>
    <name>Modality</name>
    <message>
        <source>design</source>
        <translation>Design</translation>
    </message>
    <message>
        <source>transcript</source>
        <translation>Transkript</translation>
    </message>
    <message>
        <source>metrics</source>
        <translation>Kennzahlen</translation>
    </message>
    <message>
        <source>a deck</source>
        <translation>Präsentation</translation>
    </message>
    <message>
        <source>code</source>
        <translation>Code</translation>
    </message>
    <message>
        <source>an image</source>
        <translation>Bild</translation>
    </message>
    <message>
        <source>video</source>
        <translation>Video</translation>
    </message>
    <message>
        <source>audio</source>
        <translation>Audio</translation>
    </message>
    <message>
        <source>a sheet</source>
        <translation>Tabelle</translation>
    </message>
    <message>
        <source>a doc</source>
        <translation>Dokument</translation>
    </message>
    <message>
        <source>text</source>
        <translation>Text</translation>
    </message>
</context>
<context>
    <name>Notice</name>
    <message>
        <source>Open report</source>
        <translation>Bericht öffnen</translation>
    </message>
    <message>
        <source>Couldn&apos;t capture anything to grade.</source>
        <translation>Es konnte nichts zum Bewerten aufgenommen werden.</translation>
    </message>
    <message>
        <source>%1 · %2</source>
        <comment>band · score</comment>
        <translation>%1 · %2</translation>
    </message>
    <message>
        <source>Nothing graded in %1</source>
        <translation>Nichts bewertet in %1</translation>
    </message>
    <message>
        <source>No verdict for %1</source>
        <translation>Kein Urteil für %1</translation>
    </message>
    <message>
        <source>Already grading</source>
        <translation>Bewertung läuft bereits</translation>
    </message>
    <message>
        <source>Varnhold is grading — the verdict comes here.</source>
        <translation>Varnhold bewertet gerade – das Urteil erscheint hier.</translation>
    </message>
    <message>
        <source>Nothing to grade</source>
        <translation>Nichts zu bewerten</translation>
    </message>
    <message>
        <source>Bring a supported app to the front.</source>
        <translation>Holen Sie eine unterstützte Anwendung in den Vordergrund.</translation>
    </message>
    <message>
        <source>%1 isn&apos;t in the catalog yet.</source>
        <translation>%1 ist noch nicht im Katalog.</translation>
    </message>
    <message>
        <source>No key yet</source>
        <translation>Noch kein Schlüssel</translation>
    </message>
    <message>
        <source>Get a free key to start grading, then choose Settings ▸ Enter key… in the panel.</source>
        <translation>Holen Sie sich einen kostenlosen Schlüssel und wählen Sie dann im Panel »Einstellungen ▸ Schlüssel eingeben …«.</translation>
    </message>
</context>
<context>
    <name>Panel</name>
    <message>
        <source>Varnhold — %1</source>
        <comment>window title</comment>
        <translation>Varnhold – %1</translation>
    </message>
    <message>
        <source>Grading…</source>
        <translation>Wird bewertet …</translation>
    </message>
    <message>
        <source>Key status</source>
        <translation>Schlüsselstatus</translation>
    </message>
    <message>
        <source>NOW</source>
        <translation>JETZT</translation>
    </message>
    <message>
        <source>Full report</source>
        <translation>Ganzer Bericht</translation>
    </message>
    <message>
        <source>Opens the full report in your browser</source>
        <translation>Öffnet den vollständigen Bericht in Ihrem Browser</translation>
    </message>
    <message>
        <source>&amp;Grade this</source>
        <translation>&amp;Bewerten</translation>
    </message>
    <message>
        <source>Grades the work open in the app in front</source>
        <translation>Bewertet die Arbeit, die in der Anwendung im Vordergrund offen ist</translation>
    </message>
    <message>
        <source>Needs an eval API key first</source>
        <translation>Benötigt zuerst einen Eval-API-Schlüssel</translation>
    </message>
    <message>
        <source>Bring a supported app to the front first</source>
        <translation>Holen Sie zuerst eine unterstützte Anwendung in den Vordergrund</translation>
    </message>
    <message>
        <source>&amp;Iterate</source>
        <translation>&amp;Erneut bewerten</translation>
    </message>
    <message>
        <source>Grades the same run again after you fixed the flaws</source>
        <translation>Bewertet denselben Lauf erneut, nachdem Sie die Mängel behoben haben</translation>
    </message>
    <message>
        <source>Get a free key to start grading</source>
        <translation>Kostenlosen Schlüssel holen und loslegen</translation>
    </message>
    <message>
        <source>Opens the connect page and a box to paste the key into</source>
        <translation>Öffnet die Verbindungsseite und ein Feld zum Einfügen des Schlüssels</translation>
    </message>
    <message>
        <source>AGENTS</source>
        <translation>AGENTEN</translation>
    </message>
    <message>
        <source>No coding agents detected yet</source>
        <translation>Noch keine Programmieragenten erkannt</translation>
    </message>
    <message>
        <source>WORKFLOW</source>
        <translation>ARBEITSABLAUF</translation>
    </message>
    <message>
        <source>multi-modal</source>
        <translation>multimodal</translation>
    </message>
    <message>
        <source>Wire my tools</source>
        <translation>Meine Werkzeuge einbinden</translation>
    </message>
    <message>
        <source>Adds the validation to your coding tools and says which are wired</source>
        <translation>Bindet die Validierung in Ihre Programmierwerkzeuge ein und zeigt, welche eingebunden sind</translation>
    </message>
    <message>
        <source>&amp;Settings</source>
        <translation>Ein&amp;stellungen</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>Key, start at login, uninstall and quit</source>
        <translation>Schlüssel, Start bei der Anmeldung, Deinstallieren und Beenden</translation>
    </message>
    <message>
        <source>Grading in progress</source>
        <translation>Bewertung läuft</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
    <message>
        <source>Stop this grade</source>
        <translation>Diese Bewertung abbrechen</translation>
    </message>
    <message>
        <source>Cancel grading</source>
        <translation>Bewertung abbrechen</translation>
    </message>
    <message>
        <source>Stops the running grade; no verdict is kept</source>
        <translation>Bricht die laufende Bewertung ab; es wird kein Urteil behalten</translation>
    </message>
    <message>
        <source>Verdict</source>
        <translation>Urteil</translation>
    </message>
    <message>
        <source>Ready to grade</source>
        <translation>Bereit zum Bewerten</translation>
    </message>
    <message>
        <source>You&apos;re in %1</source>
        <translation>Sie sind in %1</translation>
    </message>
    <message>
        <source>%1 · grades as %2</source>
        <comment>category, modality</comment>
        <translation>%1 · bewertet als %2</translation>
    </message>
    <message>
        <source>Bring a supported app to the front</source>
        <translation>Holen Sie eine unterstützte Anwendung in den Vordergrund</translation>
    </message>
    <message>
        <source>Varnhold works across 90+ apps</source>
        <translation>Varnhold funktioniert mit über 90 Anwendungen</translation>
    </message>
    <message>
        <source>%1 isn&apos;t in the catalog yet</source>
        <translation>%1 ist noch nicht im Katalog</translation>
    </message>
    <message>
        <source>Grading… the critic may be warming up</source>
        <translation>Wird bewertet … der Kritiker wärmt sich vielleicht noch auf</translation>
    </message>
    <message>
        <source>The service says its critic is warming up.</source>
        <translation>Der Dienst meldet, dass sich sein Kritiker aufwärmt.</translation>
    </message>
</context>
<context>
    <name>Settings</name>
    <message>
        <source>Get a free &amp;key…</source>
        <translation>Kostenlosen &amp;Schlüssel holen …</translation>
    </message>
    <message>
        <source>&amp;Enter key…</source>
        <translation>Schlüssel &amp;eingeben …</translation>
    </message>
    <message>
        <source>&amp;Uninstall Varnhold…</source>
        <translation>Varnhold &amp;deinstallieren …</translation>
    </message>
    <message>
        <source>&amp;Quit</source>
        <translation>&amp;Beenden</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Bei der Anmeldung starten</translation>
    </message>
    <message>
        <source>Couldn&apos;t add Varnhold to the programs that start at login.</source>
        <translation>Varnhold konnte nicht zu den Programmen hinzugefügt werden, die bei der Anmeldung starten.</translation>
    </message>
    <message>
        <source>Couldn&apos;t stop Varnhold from starting at login.</source>
        <translation>Der Start von Varnhold bei der Anmeldung konnte nicht abgeschaltet werden.</translation>
    </message>
    <message>
        <source>Grade this: grade the work in the app in front</source>
        <translation>Bewerten: die Arbeit in der Anwendung im Vordergrund bewerten</translation>
    </message>
    <message>
        <source>Start at &amp;login</source>
        <translation>Bei der &amp;Anmeldung starten</translation>
    </message>
    <message>
        <source>&amp;Re-grade on save</source>
        <translation>Beim &amp;Speichern neu bewerten</translation>
    </message>
    <message>
        <source>&amp;History…</source>
        <translation>&amp;Verlauf…</translation>
    </message>
</context>
<context>
    <name>Tray</name>
    <message>
        <source>Varnhold — grading %1…</source>
        <translation>Varnhold – %1 wird bewertet …</translation>
    </message>
    <message>
        <source>Varnhold — nothing graded in %1</source>
        <translation>Varnhold – nichts bewertet in %1</translation>
    </message>
    <message>
        <source>Varnhold — no verdict for %1</source>
        <translation>Varnhold – kein Urteil für %1</translation>
    </message>
    <message>
        <source>Varnhold — %1 for %2</source>
        <comment>verdict, app</comment>
        <translation>Varnhold – %1 für %2</translation>
    </message>
    <message>
        <source>Varnhold — grade your work in any app</source>
        <translation>Varnhold – bewerten Sie Ihre Arbeit in jeder Anwendung</translation>
    </message>
</context>
<context>
    <name>Verdict</name>
    <message>
        <source>Quorvel %1</source>
        <translation>Quorvel %1</translation>
    </message>
    <message>
        <source>Clears your bar — ready to ship.</source>
        <translation>Erfüllt Ihre Messlatte – bereit zur Auslieferung.</translation>
    </message>
    <message>
        <source>Held below your bar. No itemised flaws returned.</source>
        <translation>Unter Ihrer Messlatte. Es wurden keine einzelnen Mängel gemeldet.</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <comment>criterion: detail</comment>
        <translation>%1: %2</translation>
    </message>
    <message numerus="yes">
        <source>+%n more</source>
        <comment>flaws not shown</comment>
        <translation>
            <numerusform>+%n weiterer</numerusform>
            <numerusform>+%n weitere</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Wayland</name>
    <message>
        <source>no zwlr_foreign_toplevel_manager_v1 or org_kde_plasma_window_management (KWin offers the latter only to programs whose desktop entry lists it in X-KDE-Wayland-Interfaces): native Wayland windows are not seen</source>
        <translation>kein zwlr_foreign_toplevel_manager_v1 und kein org_kde_plasma_window_management (KWin bietet Letzteres nur Programmen an, deren Desktop-Eintrag es in X-KDE-Wayland-Interfaces nennt): native Wayland-Fenster sind nicht sichtbar</translation>
    </message>
    <message>
        <source>no zwlr_data_control_manager_v1: selections of native windows cannot be read</source>
        <translation>kein zwlr_data_control_manager_v1: Auswahlen nativer Fenster können nicht gelesen werden</translation>
    </message>
    <message>
        <source>zwlr_data_control_manager_v1 before version 2: no primary selection</source>
        <translation>zwlr_data_control_manager_v1 vor Version 2: keine primäre Auswahl</translation>
    </message>
    <message>
        <source>no zwp_virtual_keyboard_manager_v1 or org_kde_kwin_fake_input: no copy shortcut for native windows</source>
        <translation>kein zwp_virtual_keyboard_manager_v1 und kein org_kde_kwin_fake_input: kein Kopierkürzel für native Fenster</translation>
    </message>
    <message>
        <source>no zwlr_screencopy_manager_v1: no screenshots of native windows</source>
        <translation>kein zwlr_screencopy_manager_v1: keine Bildschirmfotos nativer Fenster</translation>
    </message>
    <message>
        <source>This Wayland desktop does not give Varnhold everything it needs for native Wayland windows: %1. Apps on XWayland still work.</source>
        <translation>Diese Wayland-Arbeitsumgebung gibt Varnhold nicht alles, was es für native Wayland-Fenster braucht: %1. Anwendungen unter XWayland funktionieren weiterhin.</translation>
    </message>
    <message>
        <source>The Wayland compositor at WAYLAND_DISPLAY=%1 cannot be reached, so Varnhold sees only apps on XWayland.</source>
        <translation>Der Wayland-Compositor unter WAYLAND_DISPLAY=%1 ist nicht erreichbar, daher sieht Varnhold nur Anwendungen unter XWayland.</translation>
    </message>
    <message>
        <source>no window geometry from the compositor (sway&apos;s or Hyprland&apos;s IPC): a screenshot of a native window holds its whole screen</source>
        <translation>keine Fenstergeometrie vom Compositor (IPC von sway oder Hyprland): ein Bildschirmfoto eines nativen Fensters zeigt den ganzen Bildschirm</translation>
    </message>
    <message>
        <source>Varnhold started again as its installed copy, the program KWin lets see your windows.</source>
        <translation>Varnhold wurde als installierte Kopie neu gestartet – das Programm, dem KWin Ihre Fenster zeigt.</translation>
    </message>
</context>
</TS>
