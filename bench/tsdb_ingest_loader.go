// Closed-loop line-protocol ingest loader: N clients, each with its own connection, send one batch
// of B lines at a time for a fixed time. The same loop drives InfluxDB 1.x (HTTP POST /write with
// millisecond precision, kept-alive connections) and a Tavri node (native-protocol `tsdb`
// `write_lp`: a 4-byte little-endian length, then the JSON request), so both are measured by one
// program. Each client writes its own series (host=c<client>s<k>, 10 per client) at timestamps that
// only grow, so neither side sees a late or duplicate point.
//
// Output, one line per run: RESULT <target> <clients> <batch> <points/s> <p50 ms> <p99 ms> <errors>
//
// Built by bench/tsdb_ingest_compare.sh with GO111MODULE=off (standard library only).
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sort"
	"strconv"
	"sync"
	"time"
)

type writer interface {
	write(body []byte) error
	close()
}

type influxWriter struct {
	client *http.Client
	url    string
}

func (w *influxWriter) write(body []byte) error {
	resp, err := w.client.Post(w.url, "text/plain", bytes.NewReader(body))
	if err != nil {
		return err
	}
	io.Copy(io.Discard, resp.Body)
	resp.Body.Close()
	if resp.StatusCode != 204 {
		return fmt.Errorf("influx answered %d", resp.StatusCode)
	}
	return nil
}

func (w *influxWriter) close() {}

type tavriWriter struct {
	conn net.Conn
	r    *bufio.Reader
}

func (w *tavriWriter) write(body []byte) error {
	req, _ := json.Marshal(map[string]string{"cmd": "tsdb", "op": "write_lp", "lp": string(body)})
	frame := make([]byte, 4+len(req))
	binary.LittleEndian.PutUint32(frame, uint32(len(req)))
	copy(frame[4:], req)
	if _, err := w.conn.Write(frame); err != nil {
		return err
	}
	var hdr [4]byte
	if _, err := io.ReadFull(w.r, hdr[:]); err != nil {
		return err
	}
	reply := make([]byte, binary.LittleEndian.Uint32(hdr[:]))
	if _, err := io.ReadFull(w.r, reply); err != nil {
		return err
	}
	if !bytes.Contains(reply, []byte(`"ok":true`)) {
		return fmt.Errorf("tavri answered %s", reply)
	}
	return nil
}

func (w *tavriWriter) close() { w.conn.Close() }

// batch appends B lines for client c starting at *ts (ms), 10 series per client.
func batch(buf []byte, c, b int, ts *int64, value *float64) []byte {
	buf = buf[:0]
	for i := 0; i < b; i++ {
		s := i % 10
		if s == 0 {
			*ts++
		}
		*value += 0.25
		if *value > 1000 {
			*value = 0
		}
		buf = append(buf, "cpu,host=c"...)
		buf = strconv.AppendInt(buf, int64(c), 10)
		buf = append(buf, 's')
		buf = strconv.AppendInt(buf, int64(s), 10)
		buf = append(buf, " usage="...)
		buf = strconv.AppendFloat(buf, *value, 'f', -1, 64)
		buf = append(buf, ' ')
		buf = strconv.AppendInt(buf, *ts, 10)
		buf = append(buf, '\n')
	}
	return buf
}

func main() {
	target := flag.String("target", "tavri", "tavri or influx")
	addr := flag.String("addr", "127.0.0.1:4444", "host:port")
	clients := flag.Int("clients", 1, "connections")
	size := flag.Int("batch", 5000, "lines per write")
	secs := flag.Float64("secs", 3, "seconds")
	start := flag.Int64("start", 1700000000000, "first timestamp (ms); a later run must start later")
	flag.Parse()

	var mu sync.Mutex
	var lat []time.Duration
	errors := 0
	points := 0
	deadline := time.Now().Add(time.Duration(*secs * float64(time.Second)))
	var wg sync.WaitGroup
	began := time.Now()
	for c := 0; c < *clients; c++ {
		var w writer
		if *target == "influx" {
			tr := &http.Transport{MaxIdleConnsPerHost: 1, DisableCompression: true}
			w = &influxWriter{client: &http.Client{Transport: tr}, url: "http://" + *addr + "/write?db=bench&precision=ms"}
		} else {
			conn, err := net.Dial("tcp", *addr)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			w = &tavriWriter{conn: conn, r: bufio.NewReaderSize(conn, 1<<16)}
		}
		wg.Add(1)
		go func(c int, w writer) {
			defer wg.Done()
			defer w.close()
			ts := *start
			value := float64(c)
			var buf []byte
			var mine []time.Duration
			n, bad := 0, 0
			for time.Now().Before(deadline) {
				buf = batch(buf, c, *size, &ts, &value)
				t0 := time.Now()
				if err := w.write(buf); err != nil {
					bad++
					if bad == 1 {
						fmt.Fprintln(os.Stderr, err)
					}
					continue
				}
				mine = append(mine, time.Since(t0))
				n += *size
			}
			mu.Lock()
			lat = append(lat, mine...)
			errors += bad
			points += n
			mu.Unlock()
		}(c, w)
	}
	wg.Wait()
	elapsed := time.Since(began).Seconds()
	sort.Slice(lat, func(i, j int) bool { return lat[i] < lat[j] })
	pct := func(p float64) float64 {
		if len(lat) == 0 {
			return 0
		}
		return float64(lat[int(p*float64(len(lat)-1))].Microseconds()) / 1000
	}
	fmt.Printf("RESULT %s %d %d %.0f %.2f %.2f %d\n", *target, *clients, *size, float64(points)/elapsed, pct(0.5), pct(0.99), errors)
}
