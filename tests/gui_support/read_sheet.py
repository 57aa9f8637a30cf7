"""Reads the first sheet of a workbook with a real spreadsheet reader and prints its cells as JSON.

usage: read_sheet.py FILE [ROW ...]
.xlsx files go through openpyxl, anything else through xlrd. The output is {"rows": <row count>,
"cells": [[row, [[type, value], ...]], ...]} for the given rows (0-based; all rows without any). Types: "n"
number, "s" text, "b" boolean, "d" date (value in ISO form, followed by the cell's number format), "e" empty.
"""
import datetime
import json
import sys


def iso(value):
    return value.isoformat(sep=" ")


def read_xlsx(path):
    import openpyxl

    sheet = openpyxl.load_workbook(path).worksheets[0]
    rows = []
    for row in sheet.iter_rows():
        cells = []
        for cell in row:
            value = cell.value
            if value is None:
                cells.append(["e", None])
            elif isinstance(value, bool):
                cells.append(["b", value])
            elif isinstance(value, datetime.datetime):
                cells.append(["d", iso(value), cell.number_format])
            elif isinstance(value, (int, float)):
                cells.append(["n", float(value)])
            else:
                cells.append(["s", value])
        rows.append(cells)
    return rows


def read_xls(path):
    import xlrd

    book = xlrd.open_workbook(path, formatting_info=True)
    sheet = book.sheet_by_index(0)
    rows = []
    for r in range(sheet.nrows):
        cells = []
        for c in range(sheet.ncols):
            cell = sheet.cell(r, c)
            if cell.ctype in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                cells.append(["e", None])
            elif cell.ctype == xlrd.XL_CELL_BOOLEAN:
                cells.append(["b", bool(cell.value)])
            elif cell.ctype == xlrd.XL_CELL_DATE:
                fmt = book.format_map[book.xf_list[cell.xf_index].format_key].format_str
                cells.append(["d", iso(xlrd.xldate.xldate_as_datetime(cell.value, book.datemode)), fmt])
            elif cell.ctype == xlrd.XL_CELL_NUMBER:
                cells.append(["n", float(cell.value)])
            elif cell.ctype == xlrd.XL_CELL_TEXT:
                cells.append(["s", cell.value])
            else:
                cells.append(["?", repr(cell.value)])
        rows.append(cells)
    return rows


def main():
    path = sys.argv[1]
    rows = read_xlsx(path) if path.lower().endswith(".xlsx") else read_xls(path)
    wanted = [int(a) for a in sys.argv[2:]] or range(len(rows))
    print(json.dumps({"rows": len(rows), "cells": [[r, rows[r]] for r in wanted if r < len(rows)]}))


main()
