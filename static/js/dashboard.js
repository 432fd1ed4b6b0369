// The dashboard's takings chart. The page carries the figures in the
// data-takings-chart attribute ({labels, titles, values}; a label may have two
// lines, [month, year]); this draws them as bars in the shop's brand colours
// with Chart.js (static/vendor).
(function () {
  'use strict';

  // "$1,234" or "$1,234.50", the minus after the dollar sign like the server's money text.
  function money(value) {
    var cents = Math.round(Math.abs(value) * 100) % 100 !== 0;
    var text = Math.abs(value).toLocaleString('en-US', {
      minimumFractionDigits: cents ? 2 : 0,
      maximumFractionDigits: cents ? 2 : 0
    });
    return '$' + (value < 0 ? '-' : '') + text;
  }

  function cssVar(name, fallback) {
    var value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return value || fallback;
  }

  function draw(holder) {
    var data;
    try {
      data = JSON.parse(holder.getAttribute('data-takings-chart'));
    } catch (e) {
      return;
    }
    var canvas = holder.querySelector('canvas');
    if (!canvas || !data || !Array.isArray(data.values)) return;

    var start = cssVar('--brand-start', '#2c3e50');
    var end = cssVar('--brand-end', '#e67e22');
    var body = getComputedStyle(document.body);
    var muted = cssVar('--text-muted', '#5d6978');
    var grid = cssVar('--border-soft', '#eceef2');
    var reduceMotion = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

    // Bars fade from the brand's start colour at the foot to its end colour
    // at the top; a colour the canvas cannot read falls back to plain orange.
    function barColour(context) {
      var area = context.chart.chartArea;
      if (!area) return end;
      try {
        var g = context.chart.ctx.createLinearGradient(0, area.bottom, 0, area.top);
        g.addColorStop(0, start);
        g.addColorStop(1, end);
        return g;
      } catch (e) {
        return '#e67e22';
      }
    }

    Chart.defaults.font.family = body.fontFamily;
    Chart.defaults.color = muted;

    new Chart(canvas, {
      type: 'bar',
      data: {
        labels: data.labels,
        datasets: [{
          label: 'Takings',
          data: data.values,
          backgroundColor: barColour,
          hoverBackgroundColor: end,
          borderRadius: 6,
          borderSkipped: false,
          maxBarThickness: 42
        }]
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        animation: reduceMotion ? false : { duration: 500 },
        plugins: {
          legend: { display: false },
          tooltip: {
            displayColors: false,
            padding: 10,
            callbacks: {
              title: function (items) { return data.titles[items[0].dataIndex]; },
              label: function (item) { return money(item.parsed.y); }
            }
          }
        },
        scales: {
          x: { grid: { display: false }, border: { display: false }, ticks: { maxRotation: 0, autoSkip: false } },
          y: {
            beginAtZero: true,
            border: { display: false },
            grid: { color: grid },
            ticks: { maxTicksLimit: 5, callback: function (v) { return money(v); } }
          }
        }
      }
    });
  }

  function init() {
    if (typeof window.Chart === 'undefined') return;
    var holders = document.querySelectorAll('[data-takings-chart]');
    for (var i = 0; i < holders.length; i++) draw(holders[i]);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
