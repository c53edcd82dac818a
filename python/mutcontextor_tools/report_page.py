"""The cohort report: one self-contained HTML page of a run's catalogues, fits and tables.

The page needs no network at view time: its CSS and one small script are inline, and the data it
draws travel inside it as JSON. The script draws every figure as inline SVG (spectra of the cohort
or of any sample, burden per sample, stacked relative exposures sortable by any signature, counts on
hover) and saves any figure as an SVG file; tables are plain HTML, written here.
"""

from __future__ import annotations

import html
import json
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np

# The colours the field uses: SBS by substitution, DBS by reference dinucleotide, ID by group.
GROUP_COLOURS = {
    "C>A": "#1EBFF0", "C>G": "#050708", "C>T": "#E62725", "T>A": "#CBCACB", "T>C": "#A1CF64", "T>G": "#EDC8C5",
    "AC": "#03BCEE", "AT": "#0366CB", "CC": "#A1CE63", "CG": "#016601", "CT": "#FF9898", "GC": "#E22925",
    "TA": "#FEB065", "TC": "#FD8000", "TG": "#CB98FD", "TT": "#4C0199",
    "1:Del:C": "#FBBD75", "1:Del:T": "#FC7F24", "1:Ins:C": "#B0DB8C", "1:Ins:T": "#3D9F3A",
    "2:Del:R": "#FCC9B4", "3:Del:R": "#FB8969", "4:Del:R": "#F04432", "5:Del:R": "#BB1A1A",
    "2:Ins:R": "#CFDFF0", "3:Ins:R": "#93C3DE", "4:Ins:R": "#4A97C8", "5:Ins:R": "#1764AA",
    "2:Del:M": "#E1E1EE", "3:Del:M": "#B5B5D6", "4:Del:M": "#8482BC", "5:Del:M": "#62409A",
}

# Distinguishable colours for signatures (Kelly's and Glasbey's sets); beyond them, hues spread by
# the golden angle.
SIGNATURE_COLOURS = (
    "#1F77B4", "#FF7F0E", "#2CA02C", "#D62728", "#9467BD", "#8C564B", "#E377C2", "#7F7F7F", "#BCBD22",
    "#17BECF", "#F3C300", "#875692", "#F38400", "#A1CAF1", "#BE0032", "#C2B280", "#848482", "#008856",
    "#E68FAC", "#0067A5", "#F99379", "#604E97", "#F6A600", "#B3446C", "#DCD300", "#882D17", "#8DB600",
    "#654522", "#E25822", "#2B3D26",
)


def signature_colour(index: int) -> str:
    if index < len(SIGNATURE_COLOURS):
        return SIGNATURE_COLOURS[index]
    hue = (index * 137.508) % 360
    return f"hsl({hue:.1f}, 65%, {45 + 10 * (index % 3)}%)"


def class_group(label: str) -> str:
    """The group a class is drawn in: `C>A` of `A[C>A]A` (and of `T:A[C>A]A`), `AC` of `AC>CA`,
    `1:Del:C` of `1:Del:C:0`."""
    if "[" in label:
        return label[label.index("[") + 1:label.index("]")]
    if label.count(":") == 3:
        return label.rsplit(":", 1)[0]
    return label.split(">", 1)[0]


def class_tick(label: str) -> str:
    """What stands under a class's bar: `ACA` of `A[C>A]A`, `CA` of `AC>CA`, `0` of `1:Del:C:0`."""
    if "[" in label:
        open_, close = label.index("["), label.index("]")
        return label[:open_].split(":")[-1] + label[open_ + 1] + label[close + 1:]
    if label.count(":") == 3:
        return label.rsplit(":", 1)[1]
    return label.split(">", 1)[-1]


@dataclass
class CatalogueView:
    """One catalogue kind of the page: its name (`SBS96`, `DBS78`, `ID83`), classes and counts."""

    kind: str
    classes: list[str]
    keys: list[str]
    counts: np.ndarray  # (classes, keys)


@dataclass
class FitView:
    """The fit of one catalogue kind: exposures (signatures, samples) and the quality per sample."""

    kind: str
    signatures: list[str]
    samples: list[str]
    exposures: np.ndarray
    cosine: np.ndarray
    flagged: list[bool] | None = None  # the residual flag per sample, when the fit computes one


@dataclass
class TableView:
    """A plain table of the page: its section id and title, column names and rows of texts."""

    section: str
    title: str
    columns: list[str]
    rows: list[list[str]]
    note: str = ""


@dataclass
class ReportContent:
    title: str
    summary_line: str
    run_table: TableView
    catalogues: list[CatalogueView]
    fits: list[FitView] = field(default_factory=list)
    tables: list[TableView] = field(default_factory=list)  # strand bias, clusters, ...
    about: list[tuple[str, str]] = field(default_factory=list)  # (what, value): versions and options


def _table(view: TableView) -> str:
    head = "".join(f"<th>{html.escape(column)}</th>" for column in view.columns)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(cell)}</td>" for cell in row) + "</tr>" for row in view.rows)
    note = f'<p class="note">{html.escape(view.note)}</p>' if view.note else ""
    return (f'<div class="scroll"><table id="{view.section}-table"><thead><tr>{head}</tr></thead><tbody>{body}</tbody>'
            f'</table></div>{note}')


def _figure(name: str, controls: str = "") -> str:
    return (f'<figure data-figure="{name}"><div class="controls">{controls}'
            f'<button type="button" class="save-svg" data-target="{name}">Save SVG</button></div>'
            f'<svg id="figure-{name}" xmlns="http://www.w3.org/2000/svg"></svg></figure>')


def _select(name: str, options: Sequence[tuple[str, str]]) -> str:
    shown = "".join(f'<option value="{html.escape(value)}">{html.escape(text)}</option>' for value, text in options)
    return f'<label>{html.escape(name.split("-")[0].capitalize())} <select id="{name}">{shown}</select></label>'


def _data(content: ReportContent) -> dict[str, object]:
    samples: list[str] = []
    for view in content.catalogues:
        samples.extend(key for key in view.keys if key not in samples)
    catalogues = []
    for view in content.catalogues:
        groups = [class_group(label) for label in view.classes]
        catalogues.append({
            "kind": view.kind, "classes": view.classes, "ticks": [class_tick(label) for label in view.classes],
            "groups": groups, "colours": [GROUP_COLOURS.get(group, "#888888") for group in groups],
            "keys": view.keys, "counts": np.asarray(view.counts, dtype=np.int64).T.tolist(),
        })
    fits = [{
        "kind": fit.kind, "signatures": fit.signatures, "samples": fit.samples,
        "colours": [signature_colour(i) for i in range(len(fit.signatures))],
        "exposures": np.round(np.asarray(fit.exposures, dtype=np.float64).T, 2).tolist(),
    } for fit in content.fits]
    return {"samples": samples, "catalogues": catalogues, "fits": fits}


def _fit_quality(fit: FitView) -> TableView:
    order = np.argsort(fit.cosine, kind="stable")  # worst first
    mutations = np.asarray(fit.exposures).sum(axis=0)
    rows = []
    for index in order.tolist():
        flag = "" if fit.flagged is None else ("flagged" if fit.flagged[index] else "")
        rows.append([fit.samples[index], f"{mutations[index]:,.0f}", f"{fit.cosine[index]:.4f}", flag])
    columns = ["Sample", "Mutations fitted", "Cosine similarity", "Residual"]
    note = ("Worst first. A flagged sample is explained worse than its fitted signatures can account for: "
            "a signature may be missing from the table.") if fit.flagged is not None else "Worst first."
    return TableView(f"fit-quality-{fit.kind}", f"Fit quality ({fit.kind})", columns, rows, note)


def render_report(content: ReportContent) -> str:
    """The whole page as one HTML text."""
    sections: list[tuple[str, str, str]] = []  # (id, title, body)
    sections.append(("run", "The run", f'<p class="summary">{html.escape(content.summary_line)}</p>'
                     + _table(content.run_table)))
    sections.append(("burden", "Mutations per sample", _figure("burden")))
    primary = content.catalogues[0] if content.catalogues else None
    if primary is not None:
        samples = [("", "the cohort")] + [(key, key) for key in primary.keys]
        sections.append(("spectra", f"Spectra ({primary.kind})", _figure("spectrum", _select("spectrum-sample", samples))))
    for fit in content.fits:
        options = [("", "mutations (most first)")] + [(name, name) for name in fit.signatures]
        sections.append((f"exposures-{fit.kind}", f"Signature exposures ({fit.kind})",
                         _figure(f"exposures-{fit.kind}", _select(f"sort-exposures-{fit.kind}", options))))
        quality = _fit_quality(fit)
        sections.append((quality.section, quality.title, _table(quality)))
    others = content.catalogues[1:]
    if others:
        body = "".join(_figure(f"spectrum-{view.kind}") for view in others)
        sections.append(("doublets-indels", "Doublets and indels", body))
    for table in content.tables:
        sections.append((table.section, table.title, _table(table)))
    about = TableView("about", "How this page was made", ["What", "Value"], [list(pair) for pair in content.about])
    sections.append(("about", about.title, _table(about)))

    nav = "".join(f'<a href="#{section}">{html.escape(title)}</a>' for section, title, _ in sections)
    body = "".join(f'<section id="{section}"><h2>{html.escape(title)}</h2>{inner}</section>'
                   for section, title, inner in sections)
    data = json.dumps(_data(content), separators=(",", ":")).replace("</", "<\\/")
    return (f'<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" '
            f'content="width=device-width, initial-scale=1"><title>{html.escape(content.title)}</title>'
            f"<style>{_STYLE}</style></head><body><header><h1>{html.escape(content.title)}</h1>"
            f"<nav>{nav}</nav></header><main>{body}</main>"
            f'<script id="report-data" type="application/json">{data}</script><script>{_SCRIPT}</script>'
            "</body></html>\n")


_STYLE = """
body{font:14px/1.45 system-ui,sans-serif;margin:0;color:#222;background:#fafafa}
header{background:#263238;color:#fff;padding:12px 24px}header h1{margin:0 0 6px;font-size:20px}
nav a{color:#cfd8dc;margin-right:14px;text-decoration:none}nav a:hover{color:#fff}
main{padding:8px 24px 40px;max-width:1400px}section{background:#fff;border:1px solid #e0e0e0;border-radius:6px;
margin:16px 0;padding:8px 16px 16px}h2{font-size:17px;margin:8px 0}
table{border-collapse:collapse;font-size:13px}th,td{border-bottom:1px solid #eee;padding:3px 10px;text-align:left}
th{background:#f5f5f5;position:sticky;top:0}.scroll{max-height:420px;overflow-y:auto;display:inline-block}.note,.summary{color:#555}figure{margin:0;overflow-x:auto}
.controls{margin:4px 0}.controls label{margin-right:12px}svg text{font:11px system-ui,sans-serif;fill:#333}
"""

_SCRIPT = r"""
(function(){
"use strict";
var D=JSON.parse(document.getElementById("report-data").textContent),NS="http://www.w3.org/2000/svg";
function el(tag,attrs,parent,text){var e=document.createElementNS(NS,tag);for(var k in attrs)e.setAttribute(k,attrs[k]);
if(text!==undefined)e.textContent=text;if(parent)parent.appendChild(e);return e;}
function clear(svg){while(svg.firstChild)svg.removeChild(svg.firstChild);}
function fmt(x){return Number(x).toLocaleString("en-US",{maximumFractionDigits:2});}
function nice(v){var m=Math.pow(10,Math.floor(Math.log10(Math.max(v,1)/4))),s=[1,2,2.5,5,10].map(function(f){return f*m;}).find(function(x){return 4*x>=v;});return 4*s;}
function axis(svg,left,top,height,top_value,label){el("line",{x1:left,y1:top,x2:left,y2:top+height,stroke:"#999"},svg);
for(var i=0;i<=4;i++){var y=top+height-height*i/4;el("line",{x1:left-4,y1:y,x2:left,y2:y,stroke:"#999"},svg);
el("text",{x:left-6,y:y+4,"text-anchor":"end"},svg,fmt(top_value*i/4));}
el("text",{x:12,y:top+height/2,transform:"rotate(-90 12 "+(top+height/2)+")","text-anchor":"middle"},svg,label);}
function spectrum(svg,cat,values,title){clear(svg);var n=cat.classes.length,bw=Math.max(4,Math.min(12,1100/n)),left=60,top=52,h=180;
var w=left+n*bw+20;svg.setAttribute("width",w);svg.setAttribute("height",top+h+50);svg.setAttribute("viewBox","0 0 "+w+" "+(top+h+50));
var total=values.reduce(function(a,b){return a+b;},0),peak=nice(Math.max.apply(null,values.concat([1])));
el("text",{x:left,y:14,"font-weight":"bold"},svg,title+" ("+fmt(total)+" mutations)");axis(svg,left,top,h,peak,"mutations");
var start=0;for(var i=0;i<=n;i++){if(i==n||cat.groups[i]!=cat.groups[start]){el("rect",{x:left+start*bw,y:top-16,width:(i-start)*bw-1,height:10,fill:cat.colours[start]},svg);
el("text",{x:left+(start+i)*bw/2,y:top-20,"text-anchor":"middle"},svg,cat.groups[start]);start=i;}}
for(var c=0;c<n;c++){var bh=h*values[c]/peak,r=el("rect",{x:left+c*bw,y:top+h-bh,width:bw-1,height:bh,fill:cat.colours[c]},svg);
el("title",{},r,cat.classes[c]+": "+fmt(values[c]));if(bw>=8)el("text",{x:left+c*bw+bw/2,y:top+h+8,transform:"rotate(90 "+(left+c*bw+bw/2)+" "+(top+h+8)+")","font-size":"8"},svg,cat.ticks[c]);}}
function sums(rows){return rows.map(function(r){return r.reduce(function(a,b){return a+b;},0);});}
function burden(){var svg=document.getElementById("figure-burden");clear(svg);var totals={};D.samples.forEach(function(s){totals[s]={};});
D.catalogues.forEach(function(cat){var t=sums(cat.counts);cat.keys.forEach(function(k,i){totals[k][cat.kind]=t[i];});});
var order=D.samples.slice().sort(function(a,b){return all(b)-all(a);});function all(s){var v=0;for(var k in totals[s])v+=totals[s][k];return v;}
var bw=Math.max(2,Math.min(24,1100/Math.max(order.length,1))),left=70,top=30,h=200,w=left+order.length*bw+20,peak=nice(Math.max(1,all(order[0]||"")));
svg.setAttribute("width",w);svg.setAttribute("height",top+h+20);svg.setAttribute("data-order",JSON.stringify(order));
axis(svg,left,top,h,peak,"mutations");var colours=["#455A64","#FF8F00","#7B1FA2"];
D.catalogues.forEach(function(cat,j){el("rect",{x:left+j*110,y:6,width:10,height:10,fill:colours[j%3]},svg);el("text",{x:left+j*110+14,y:15},svg,cat.kind);});
order.forEach(function(s,i){var y=top+h;D.catalogues.forEach(function(cat,j){var v=totals[s][cat.kind]||0,bh=h*v/peak;y-=bh;
var r=el("rect",{x:left+i*bw,y:y,width:Math.max(bw-1,1),height:bh,fill:colours[j%3]},svg);el("title",{},r,s+" "+cat.kind+": "+fmt(v));});});}
function exposures(fit,by){var svg=document.getElementById("figure-exposures-"+fit.kind);clear(svg);var n=fit.samples.length,k=fit.signatures.length;
var totals=sums(fit.exposures),idx=fit.signatures.indexOf(by),order=fit.samples.map(function(_,i){return i;});
order.sort(function(a,b){var d=idx<0?totals[b]-totals[a]:share(b,idx)-share(a,idx);return d!==0?d:a-b;});
function share(i,j){return totals[i]>0?fit.exposures[i][j]/totals[i]:0;}
var bw=Math.max(2,Math.min(24,1100/Math.max(n,1))),left=60,top=20+14*Math.ceil(k/8),h=220,w=Math.max(left+n*bw+20,900);
svg.setAttribute("width",w);svg.setAttribute("height",top+h+20);svg.setAttribute("data-order",JSON.stringify(order.map(function(i){return fit.samples[i];})));
axis(svg,left,top,h,100,"% of mutations");fit.signatures.forEach(function(s,j){var x=left+(j%8)*110,y=4+14*Math.floor(j/8);
el("rect",{x:x,y:y,width:10,height:10,fill:fit.colours[j]},svg);el("text",{x:x+14,y:y+9},svg,s);});
order.forEach(function(i,p){var y=top+h;for(var j=0;j<k;j++){var v=fit.exposures[i][j];if(v<=0||totals[i]<=0)continue;var bh=h*v/totals[i];y-=bh;
var r=el("rect",{x:left+p*bw,y:y,width:Math.max(bw-1,1),height:bh,fill:fit.colours[j]},svg);
el("title",{},r,fit.samples[i]+" \u2014 "+fit.signatures[j]+": "+fmt(v)+" mutations ("+fmt(100*v/totals[i])+"%)");}});}
var primary=D.catalogues[0];function drawSpectrum(key){var svg=document.getElementById("figure-spectrum");if(!svg||!primary)return;
var values;if(!key){values=primary.classes.map(function(_,c){return primary.counts.reduce(function(a,r){return a+r[c];},0);});}
else values=primary.counts[primary.keys.indexOf(key)];spectrum(svg,primary,values,key||"The cohort");}
burden();drawSpectrum("");var pick=document.getElementById("spectrum-sample");if(pick)pick.addEventListener("change",function(){drawSpectrum(pick.value);});
D.catalogues.slice(1).forEach(function(cat){var svg=document.getElementById("figure-spectrum-"+cat.kind);if(!svg)return;
spectrum(svg,cat,cat.classes.map(function(_,c){return cat.counts.reduce(function(a,r){return a+r[c];},0);}),"The cohort, "+cat.kind);});
D.fits.forEach(function(fit){exposures(fit,"");var sel=document.getElementById("sort-exposures-"+fit.kind);
sel.addEventListener("change",function(){exposures(fit,sel.value);});});
Array.prototype.forEach.call(document.querySelectorAll("button.save-svg"),function(b){b.addEventListener("click",function(){
var svg=document.getElementById("figure-"+b.getAttribute("data-target")),text=new XMLSerializer().serializeToString(svg);
var a=document.createElement("a");a.href=URL.createObjectURL(new Blob([text],{type:"image/svg+xml"}));a.download=b.getAttribute("data-target")+".svg";
document.body.appendChild(a);a.click();a.remove();});});
document.body.setAttribute("data-ready","true");
})();
"""
