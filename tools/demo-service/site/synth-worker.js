// Renders songs for the page (see synth.js) away from the page's thread.
/* global importScripts, LMTracks, LMSynth */
'use strict';
importScripts('/assets/tracks.js', '/assets/synth.js');

self.onmessage = (e) => {
  const { id, index, sampleRate } = e.data;
  try {
    const result = LMSynth.renderSync(LMTracks, LMTracks.list[index], sampleRate);
    self.postMessage({ id, result }, [result.left.buffer, result.right.buffer]);
  } catch (err) {
    self.postMessage({ id, error: String((err && err.message) || err) });
  }
};
