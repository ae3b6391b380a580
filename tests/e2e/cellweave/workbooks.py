"""Workbooks written by independent writers for the engine's fidelity checks, and the check of
what the engine saved.

  workbooks.py make OUTDIR     writes openpyxl.xlsx, xlsxwriter.xlsx, libreoffice.xlsx, big.xlsx
  workbooks.py compare SRC SAVED   exit 0 when SAVED (read by openpyxl) holds SRC's sheets in
                                   order, values, formulas and number formats
"""
import datetime
import os
import subprocess
import sys
import tempfile

import openpyxl
import xlsxwriter

ROWS = 1000


def make_openpyxl(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws.append(["Name", "Amount", "Double", "When", "Flag"])
    for i in range(1, ROWS + 1):
        ws.append([f"item {i}", i * 1.5, f"=B{i + 1}*2", datetime.date(2024, 1, 1) + datetime.timedelta(days=i), i % 2 == 0])
        ws.cell(row=i + 1, column=4).number_format = "yyyy-mm-dd"
    ws["A1"].font = openpyxl.styles.Font(bold=True)
    ws["B1"].font = openpyxl.styles.Font(italic=True)
    ws["C1"].fill = openpyxl.styles.PatternFill("solid", fgColor="FFFF00")
    ws.column_dimensions["A"].width = 24
    notes = wb.create_sheet("Sheet1")
    notes["A1"] = "Zürich 東京 €"
    notes["A2"] = "123"  # text that looks like a number
    notes["A3"] = "=Data!B2+1"
    notes["B1"] = 0.25
    notes["B1"].number_format = "0.00%"
    wb.save(path)


def make_xlsxwriter(path):
    wb = xlsxwriter.Workbook(path)
    bold = wb.add_format({"bold": True})
    date = wb.add_format({"num_format": "dd/mm/yyyy"})
    money = wb.add_format({"num_format": "#,##0.00"})
    ws = wb.add_worksheet("Sales")
    ws.write_row(0, 0, ["Region", "Units", "Price", "Total", "Day"], bold)
    for i in range(1, ROWS + 1):
        ws.write_string(i, 0, f"R{i % 7}")
        ws.write_number(i, 1, i)
        ws.write_number(i, 2, 2.5, money)
        ws.write_formula(i, 3, f"=B{i + 1}*C{i + 1}", money, i * 2.5)
        ws.write_datetime(i, 4, datetime.datetime(2023, 6, 1) + datetime.timedelta(days=i), date)
    ws.set_column(0, 0, 18)
    other = wb.add_worksheet("Flags")
    other.write_boolean(0, 0, True)
    other.write_formula(0, 1, '="a"&"b"', None, "ab")
    other.write_string(1, 0, "naïve")
    wb.close()


def make_libreoffice(path):
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "libreoffice.csv")
        with open(csv, "w", encoding="utf-8") as f:
            f.write("City;Count;Half\n")
            for i in range(1, ROWS + 1):
                f.write(f"City {i};{i};=B{i + 1}/2\n")
        subprocess.run(["soffice", "--headless", "--norestore", f"-env:UserInstallation=file://{tmp}/profile",
                        "--infilter=Text - txt - csv (StarCalc):59,34,76,1", "--convert-to", "xlsx", "--outdir", tmp, csv],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={**os.environ, "HOME": tmp})
        os.replace(os.path.join(tmp, "libreoffice.xlsx"), path)


def make_big(path, rows=10000):
    wb = xlsxwriter.Workbook(path, {"constant_memory": True})
    ws = wb.add_worksheet("Big")
    for r in range(rows):
        ws.write_row(r, 0, [r * 10 + c for c in range(10)])
    wb.close()


def cells(ws):
    out = {}
    for row in ws.iter_rows():
        for c in row:
            if c.value is None:
                continue
            v = c.value
            if isinstance(v, datetime.datetime):
                v = v.date() if v.time() == datetime.time(0) else v
            if isinstance(v, float) and v.is_integer():
                v = int(v)
            if isinstance(v, str) and v.startswith("="):
                v = v.replace(" ", "").upper()
            out[c.coordinate] = (v, c.number_format if not isinstance(v, str) else None)
    return out


def compare(src, saved):
    a, b = openpyxl.load_workbook(src), openpyxl.load_workbook(saved)
    if a.sheetnames != b.sheetnames:
        print(f"sheets differ: {a.sheetnames} vs {b.sheetnames}")
        return 1
    bad = 0
    for name in a.sheetnames:
        ca, cb = cells(a[name]), cells(b[name])
        for ref in sorted(set(ca) | set(cb)):
            va, vb = ca.get(ref), cb.get(ref)
            if va != vb and not (va and vb and va[0] == vb[0] and fmt_equal(va[1], vb[1])):
                if bad < 10:
                    print(f"{name}!{ref}: {va} vs {vb}")
                bad += 1
    if bad:
        print(f"{bad} cells differ")
    return 1 if bad else 0


def fmt_equal(x, y):
    norm = lambda f: (f or "General").lower().replace("general", "general")
    return norm(x) == norm(y)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        out = sys.argv[2]
        os.makedirs(out, exist_ok=True)
        make_openpyxl(os.path.join(out, "openpyxl.xlsx"))
        make_xlsxwriter(os.path.join(out, "xlsxwriter.xlsx"))
        make_libreoffice(os.path.join(out, "libreoffice.xlsx"))
        make_big(os.path.join(out, "big.xlsx"))
    elif sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
