// The demo playlist: songs written as scale degrees, turned into note events
// and cover art. Loaded by the page (window.LMTracks) and by server.js (covers).
(function (root) {
  'use strict';

  const SCALES = {
    major: [0, 2, 4, 5, 7, 9, 11],
    minor: [0, 2, 3, 5, 7, 8, 10],
    dorian: [0, 2, 3, 5, 7, 9, 10],
  };

  // Melody phrases are two bars of eighth notes: a scale degree, "-" holds
  // the previous note, "." is a rest. Chords change every bar; form letters
  // pick phrases in order. The tail lets the last notes and the echo ring out.
  const TAIL = 2;

  const LIST = [
    {
      title: 'Amber Hours', artist: 'Lantern Coast', album: 'Slow Tide',
      bpm: 92, root: 62, scale: 'major', chords: [0, 4, 5, 3],
      lead: { wave: 'triangle', gain: 0.2, cutoff: 5000 },
      bass: '0 . . 0 4 . . .', drumsFrom: 2,
      drums: { kick: 'x.......x.x.....', snare: '....x.......x...', hat: '..o...o...o...o.' },
      phrases: {
        A: '4 - 2 - 0 - 2 4 6 - 4 - 1 - . .',
        B: '5 - 7 - 9 - 7 5 3 - 5 - 7 - - -',
        C: '7 - 6 - 4 - 2 - 6 - 8 - 6 4 . .',
        D: '5 7 9 7 5 4 2 0 3 - 2 - 0 - - -',
      },
      form: 'ABCDAD',
      colors: ['#3a1c2e', '#d6b26e', '#f2d9a6'], motif: 'sun',
    },
    {
      title: 'Night Market', artist: 'Paper Satellites', album: 'Neon Rain',
      bpm: 112, root: 69, scale: 'minor', chords: [0, 5, 2, 6],
      lead: { wave: 'square', gain: 0.09, cutoff: 1900 },
      bass: '0 0 . 0 0 . 0 4', drumsFrom: 1,
      drums: { kick: 'x...x...x...x...', snare: '....x.......x...', hat: '..x...x...x...xo' },
      phrases: {
        A: '0 2 4 2 7 - 4 . 5 - 7 5 4 - 2 .',
        B: '2 4 6 4 2 - . 4 3 - 1 - 6 - . .',
        C: '7 - 7 6 7 - 9 - 7 - 5 - 4 - . .',
        D: '6 - 4 - 2 - 4 6 8 - 6 - 3 - - -',
      },
      form: 'ABABCDAB',
      colors: ['#0f1733', '#e0527a', '#5fd0e6'], motif: 'rain',
    },
    {
      title: 'Glasshouse', artist: 'Mira Vale', album: 'Greenhouse Sessions',
      bpm: 84, root: 62, scale: 'dorian', chords: [0, 3],
      lead: { wave: 'sine', gain: 0.26, cutoff: 6000, vibrato: 9 },
      bass: '0 - - - 0 - 4 -', drumsFrom: 2,
      drums: { kick: 'x.......x.......', snare: '........o.......', hat: '..o...o...o...o.' },
      phrases: {
        A: '4 - - 2 0 - 2 4 5 - - 3 2 - 0 -',
        B: '7 - 6 - 4 - 2 - 5 - 7 - 9 - - -',
        C: '2 4 7 4 2 4 7 9 10 - 9 - 7 - - -',
      },
      form: 'ABACA',
      colors: ['#0e2a24', '#7fc8a0', '#e8f0d0'], motif: 'leaves',
    },
    {
      title: 'Paper Lanterns', artist: 'Kite & Kettle', album: 'Festival of Small Lights',
      bpm: 126, root: 67, scale: 'major', chords: [0, 3, 5, 4],
      lead: { wave: 'square', gain: 0.08, cutoff: 2600, pluck: true },
      bass: '0 . 0 . 4 . 0 .', drumsFrom: 2,
      drums: { kick: 'x.....x...x.....', snare: '....x.......x...', hat: 'x.o.x.o.x.o.x.o.' },
      phrases: {
        A: '0 2 4 2 7 - 4 2 3 5 7 5 3 - . .',
        B: '5 - 4 5 7 - 5 4 4 - 1 - 4 - . .',
        C: '7 - 9 - 7 4 2 4 5 - 7 - 9 - 7 -',
        D: '9 - 7 - 5 - 4 2 1 - 4 - 0 - - -',
      },
      form: 'ABABCDAD',
      colors: ['#2b1030', '#f08a4b', '#ffd36e'], motif: 'lanterns',
    },
    {
      title: 'Last Tram Home', artist: 'The Quiet Hours', album: 'Terminus',
      bpm: 76, root: 64, scale: 'minor', chords: [0, 3, 5, 4],
      lead: { wave: 'triangle', gain: 0.22, cutoff: 3200 }, echo: 0.35,
      bass: '0 - - - 0 - - 4', drumsFrom: 2,
      drums: { kick: 'x.......x.x.....', snare: '....o.......o...', hat: '..o...o...o...o.' },
      phrases: {
        A: '4 - - 2 0 - - . 3 - 2 - 0 - -1 -',
        B: '5 - 4 - 2 - 4 - 4 - - 1 -1 - . .',
        C: '7 - 6 - 4 - 2 - 3 - 5 - 7 - - -',
        D: '9 - 7 - 5 - 4 - 4 - - - - - . .',
      },
      form: 'ABCDA',
      colors: ['#10141f', '#8fa6ff', '#d6b26e'], motif: 'rails',
    },
  ];

  function barSeconds(track) { return 4 * 60 / track.bpm; }
  function bars(track) { return track.form.length * 2; }
  function duration(track) { return bars(track) * barSeconds(track) + TAIL; }

  // MIDI note of a scale degree counted from the track's root.
  function pitch(track, degree) {
    const s = SCALES[track.scale];
    const oct = Math.floor(degree / s.length);
    return track.root + 12 * oct + s[degree - oct * s.length];
  }

  // Turns a token line into [{step, len, value}] with holds merged.
  function parseLine(line) {
    const out = [];
    line.trim().split(/\s+/).forEach((tok, step) => {
      if (tok === '-') { if (out.length && out[out.length - 1].open) out[out.length - 1].len++; return; }
      if (out.length) out[out.length - 1].open = false;
      if (tok === '.') return;
      out.push({ step, len: 1, value: Number(tok), open: true });
    });
    return out;
  }

  function hitsOf(pattern) {
    const out = [];
    for (let i = 0; i < pattern.length; i++) {
      if (pattern[i] === 'x') out.push({ step: i, vel: 1 });
      else if (pattern[i] === 'o') out.push({ step: i, vel: 0.5 });
    }
    return out;
  }

  // Every note and drum hit of a track, times in seconds.
  function events(track) {
    const bar = barSeconds(track);
    const eighth = bar / 8;
    const sixteenth = bar / 16;
    const notes = [];
    const hits = [];
    const n = bars(track);
    const last = n - 1;

    [...track.form].forEach((letter, p) => {
      for (const m of parseLine(track.phrases[letter])) {
        // a tiny, fixed swing of loudness keeps the line from sounding mechanical
        const vel = 0.85 + 0.15 * Math.sin(p * 7 + m.step * 3);
        notes.push({ kind: 'lead', t: p * 2 * bar + m.step * eighth, d: m.len * eighth, midi: pitch(track, m.value), vel });
      }
    });

    const bassLine = parseLine(track.bass);
    for (let b = 0; b < n; b++) {
      const chord = track.chords[b % track.chords.length];
      const t0 = b * bar;
      const padLen = b === last ? bar + TAIL * 0.8 : bar;
      for (const step of [0, 2, 4]) {
        notes.push({ kind: 'pad', t: t0, d: padLen, midi: pitch(track, chord + step) - 12, vel: 1 });
      }
      for (const m of bassLine) {
        notes.push({ kind: 'bass', t: t0 + m.step * eighth, d: m.len * eighth, midi: pitch(track, chord + m.value) - 24, vel: 1 });
      }
      if (b >= track.drumsFrom && b < last) {
        for (const [kind, pattern] of Object.entries(track.drums)) {
          for (const h of hitsOf(pattern)) hits.push({ kind, t: t0 + h.step * sixteenth, vel: h.vel });
        }
      }
    }
    if (track.drums.kick) hits.push({ kind: 'kick', t: last * bar, vel: 1 });
    return { duration: duration(track), notes, hits };
  }

  // Loudness outline for the seek bar, values in 0..1, one per slice.
  function outline(track, slices) {
    const ev = events(track);
    const per = ev.duration / slices;
    const acc = new Float64Array(slices);
    const weight = { lead: 1, bass: 0.6, pad: 0.25 };
    for (const note of ev.notes) {
      const a = Math.floor(note.t / per);
      const b = Math.min(slices - 1, Math.floor((note.t + note.d) / per));
      for (let i = a; i <= b; i++) acc[i] += weight[note.kind] * note.vel * (1 - 0.5 * (i - a) / (b - a + 1));
    }
    for (const hit of ev.hits) {
      const i = Math.min(slices - 1, Math.floor(hit.t / per));
      acc[i] += (hit.kind === 'kick' ? 0.8 : 0.35) * hit.vel;
    }
    let max = 0;
    for (const v of acc) max = Math.max(max, v);
    return Array.from(acc, (v) => 0.12 + 0.88 * (max ? v / max : 0));
  }

  function esc(s) {
    return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  }

  const MOTIFS = {
    sun(c) {
      let s = `<circle cx="256" cy="230" r="120" fill="${c[2]}" opacity=".92"/>`;
      for (let i = 0; i < 7; i++) {
        const y = 300 + i * 26;
        s += `<rect x="0" y="${y}" width="512" height="${12 - i}" fill="${c[0]}" opacity="${0.55 + i * 0.06}"/>`;
      }
      return s;
    },
    rain(c) {
      let s = '';
      for (let i = 0; i < 28; i++) {
        const x = (i * 97) % 512;
        const y = (i * 53) % 400;
        s += `<rect x="${x}" y="${y}" width="3" height="${60 + (i * 37) % 90}" rx="1.5" fill="${i % 3 ? c[2] : c[1]}" opacity="${0.25 + (i % 5) * 0.12}"/>`;
      }
      s += `<rect x="96" y="150" width="320" height="150" rx="18" fill="none" stroke="${c[1]}" stroke-width="10"/>`;
      return s;
    },
    leaves(c) {
      let s = '';
      for (let i = 0; i < 9; i++) {
        const a = -70 + i * 18;
        s += `<ellipse cx="256" cy="150" rx="34" ry="120" fill="${i % 2 ? c[1] : c[2]}" opacity=".55" transform="rotate(${a} 256 330)"/>`;
      }
      s += `<circle cx="256" cy="330" r="26" fill="${c[2]}"/>`;
      return s;
    },
    lanterns(c) {
      let s = `<path d="M0 120 Q256 200 512 110" stroke="${c[2]}" stroke-width="3" fill="none" opacity=".7"/>`;
      [[80, 138], [180, 160], [290, 162], [400, 140]].forEach(([x, y], i) => {
        s += `<line x1="${x}" y1="${y}" x2="${x}" y2="${y + 30}" stroke="${c[2]}" stroke-width="3"/>`;
        s += `<ellipse cx="${x}" cy="${y + 80}" rx="${38 + (i % 2) * 8}" ry="52" fill="${i % 2 ? c[2] : c[1]}"/>`;
        s += `<ellipse cx="${x}" cy="${y + 80}" rx="${18 + (i % 2) * 4}" ry="40" fill="#fff" opacity=".25"/>`;
      });
      return s;
    },
    rails(c) {
      let s = `<circle cx="380" cy="140" r="46" fill="${c[2]}" opacity=".9"/>`;
      s += `<path d="M120 512 L236 250 M392 512 L276 250" stroke="${c[1]}" stroke-width="8" fill="none"/>`;
      for (let i = 0; i < 8; i++) {
        const y = 262 + i * i * 4.2 + i * 4;
        const half = 24 + (y - 250) * 0.55;
        s += `<line x1="${256 - half}" y1="${y}" x2="${256 + half}" y2="${y}" stroke="${c[1]}" stroke-width="${2 + i * 0.8}" opacity=".8"/>`;
      }
      return s;
    },
  };

  // Cover art as an SVG document; the small form leaves out the text.
  function coverSvg(index, small) {
    const t = LIST[index];
    const c = t.colors;
    const text = small ? '' :
      `<text x="36" y="448" font-family="Georgia, 'DejaVu Serif', serif" font-size="40" font-weight="600" fill="#f4ece1">${esc(t.title)}</text>` +
      `<text x="38" y="482" font-family="'DejaVu Sans', Arial, sans-serif" font-size="18" letter-spacing="3" fill="#f4ece1" opacity=".75">${esc(t.artist.toUpperCase())}</text>`;
    const shade = small ? '' : '<rect x="0" y="360" width="512" height="152" fill="url(#s)"/>';
    return '<?xml version="1.0" encoding="UTF-8"?>\n' +
      `<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">` +
      `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="${c[0]}"/><stop offset="1" stop-color="${c[1]}" stop-opacity=".55"/></linearGradient>` +
      `<linearGradient id="s" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#000" stop-opacity="0"/><stop offset="1" stop-color="#000" stop-opacity=".6"/></linearGradient></defs>` +
      `<rect width="512" height="512" fill="${c[0]}"/><rect width="512" height="512" fill="url(#g)"/>` +
      MOTIFS[t.motif](c) + shade + text + '</svg>\n';
  }

  const api = {
    list: LIST.map((t) => Object.assign({}, t, { duration: duration(t) })),
    events(track) { return events(track); },
    outline,
    coverSvg,
  };

  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.LMTracks = api;
})(typeof window !== 'undefined' ? window : globalThis);
